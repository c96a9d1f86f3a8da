// The two texts that name the kit's build.
#pragma once

const char* mk_kit_build_string();   // "zade-var-uda-5.3"
const char* mk_kit_build_string2();  // "zedo-var-izuduz-5.3"
