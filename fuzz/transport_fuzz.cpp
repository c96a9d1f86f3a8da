// Answers from outside: the bytes up to the first empty line are the header text (status line and
// header lines), the rest is the body. They go through the header parser and the status check, and
// then as a whole answer through the reader with a session's settings and own key pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kit/online/transport.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {
mk_transport_settings g_session{};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mk_mem_init();
    if (mk_online_transport_defaults(&g_session) != MK_OK || mk_transport_make_keypair(&g_session) != MK_OK)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t head_end = input.find("\r\n\r\n");
    const std::string head = head_end == std::string::npos ? input : input.substr(0, head_end + 4);
    const std::string body = head_end == std::string::npos ? std::string() : input.substr(head_end + 4);

    std::string text = head;  // the parser cuts it in place
    mk_transport_settings parsed{};
    if (mk_transport_parse_headers(text.data(), &parsed) == MK_OK)
        (void)mk_transport_check_status(&parsed, reinterpret_cast<const uint8_t*>(body.data()),
                                        static_cast<uint32_t>(body.size()));

    mk_transport_settings* settings = nullptr;
    if (mk_transport_settings_copy(&g_session, &settings) != MK_OK) std::abort();
    mk_transport_answer answer{};
    answer.header_text = mk_strndup(head.data(), head.size());
    if (!body.empty()) {
        answer.body = static_cast<uint8_t*>(mk_mem_alloc(body.size()));
        std::memcpy(answer.body, body.data(), body.size());
        answer.body_length = static_cast<uint32_t>(body.size());
    }
    // A body that is read must end with the uncounted terminator.
    if (mk_transport_read_answer(&answer, settings) == MK_OK && answer.body &&
        answer.body[answer.body_length] != 0)
        std::abort();
    mk_transport_answer_free(&answer);
    mk_transport_settings_destroy(&settings);
    return 0;
}
