// The entry point of nuvelta-helper-audio.

#include "platform/audio_platform.h"

int main() { return makeAudioPlatform() ? 0 : 1; }
