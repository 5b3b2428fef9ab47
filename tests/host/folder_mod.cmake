# Makes a folder mod from RecompModTool's output in FROM: its binary and
# symbols, and its mod.json with native_libraries replaced by the entry in
# ENTRY (a JSON object with that one member).
file(READ ${FROM}/mod.json manifest)
file(READ ${ENTRY} entry)
string(JSON libraries GET "${entry}" native_libraries)
string(JSON manifest SET "${manifest}" native_libraries "${libraries}")
file(MAKE_DIRECTORY ${TO})
file(WRITE ${TO}/mod.json "${manifest}")
file(COPY ${FROM}/mod_binary.bin ${FROM}/mod_syms.bin DESTINATION ${TO})
