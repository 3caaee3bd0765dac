// The entry point of nuvelta-helper-audio; the audio platform comes from the linked library.

#include "helper_audio_main.h"

int main() { return NuveltaHelperAudio_main(); }
