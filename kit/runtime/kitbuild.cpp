// The texts that name the kit's build.
#include "kit/runtime/kitbuild.h"

const char* mk_kit_build_string() { return "zade-var-uda-5.3"; }

const char* mk_kit_build_string2() { return "zedo-var-izuduz-5.3"; }
