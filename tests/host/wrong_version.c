/* A library in padbridge's place whose version word is not the one the
 * runtime takes: the load must fail before any export is looked up. */
#ifdef _WIN32
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
const unsigned int recomp_api_version = 2;
