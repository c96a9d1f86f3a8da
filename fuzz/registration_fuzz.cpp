// Registration files from outside: the bytes become the file, and the user registration starts on
// it. A start either keeps the file and hands out its user, or moves the file aside and starts with
// a new record; whatever it keeps must be a valid record of this client.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kit/online/registration.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "testing/tempdir.h"

namespace {
std::string g_path, g_aside;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mk_mem_init();
    if (mk_fs_init() != MK_OK) std::abort();
    g_path = fixture::process_temp_file("vuvov.reg");
    g_aside = fixture::process_temp_file("error.reg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    if (mk_registration_init("1234567", "0123456789ABCDEF", g_path.c_str()) == MK_OK) {
        mk_reg_handle* handle = nullptr;
        mk_credentials* user = nullptr;
        if (mk_reg_handle_open(&handle) != MK_OK || mk_reg_handle_get_user(handle, &user) != MK_OK)
            std::abort();
        if (!mk_credentials_check_utf8(user) || std::strcmp(user->client_id, "1234567") != 0) std::abort();
        // A file that stayed is the one the record came from; one that went aside left no file.
        if (access(g_path.c_str(), F_OK) != 0 && access(g_aside.c_str(), F_OK) != 0) std::abort();
        mk_credentials_free_ref(&user);
        mk_reg_handle_close(&handle);
    }
    mk_registration_shutdown();
    std::remove(g_path.c_str());
    std::remove(g_aside.c_str());
    return 0;
}
