// Lines of the library's log that the unit and integration tests both expect.
#pragma once

static const char steam_line[] =
    "Steam Input esta ligado para este jogo: a Steam esconde o DualSense atras do seu controle "
    "virtual (28DE:11FF). Desligue em Steam > Biblioteca > o jogo > Propriedades > Controle > "
    "Desativar Steam Input";
static const char no_audio_line[] =
    "o DualSense conectado nao tem dispositivo de audio (Bluetooth?): HD e alto-falante do "
    "controle precisam do cabo USB";
