// A scripted music-recognition service behind the transport's fetch hook, for tests of the
// transport and the session that need a peer which speaks the protocol back: it answers the key
// agreement with its own key, deciphers each request, answers REGISTER and HELLO, enciphers the
// answer for the client's key, and logs every call. Faults are queued for the next calls.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kit/runtime/http.h"
#include "kit/runtime/xml.h"

namespace protocol_test {

// Test settings (host suffix, wrap key, envelope values, one client profile for the stand-in).
void load_settings();

enum class Fault {
    http_500,          // "500 Internal Error" without protocol headers
    reject_key,        // an "mkep" error naming X-MK-Encryption / 50003, with a new service key
    user_gone,         // the HELLO answer carries code 50006
    empty_body,        // a protocol answer without body
    cancel,            // the exchange ends as a cancel would (0x90310013)
    user_without_tag,  // REGISTER answers a USER without IDENT_TAG
};

class ScriptedService {
  public:
    struct Call {
        std::string url;
        std::string headers;  // the X-MK- lines sent
        std::string body;     // the deciphered request document ("" for the key agreement)
        std::string proxy;    // "host:port" of the HTTP settings, "" without a proxy
        bool key_agreement = false;
    };

    ScriptedService();
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    // The fault strikes the next call that has a body (the key agreement is never struck).
    void fail_next(Fault fault) { faults_.push_back(fault); }
    const std::vector<Call>& calls() const { return calls_; }
    // One word per call: "KA" for a key agreement, else the CMDs of its requests joined by "+"
    // ("REGISTER", "LOOKUP+HELLO"); calls separated by blanks.
    std::string sequence() const;
    // The text at `path` inside the HELLO request of call i ("" when absent), e.g. "USER/IDENT".
    std::string hello_value(size_t i, const std::string& path) const;
    bool hello_has(size_t i, const std::string& child) const;
    // The value of parameter `name` in header line `header` of call i ("" when absent).
    std::string header_param(size_t i, const std::string& header, const std::string& name) const;
    const std::string& service_key() const { return public_key_; }
    int users_issued() const { return users_; }

  private:
    static mk_error fetch(void* self, const mk_http_settings* settings, const char* url, uint8_t** body,
                          uint32_t* length, char** headers);
    mk_error answer(const mk_http_settings* settings, const char* url, uint8_t** body, uint32_t* length,
                    char** headers);
    void new_key();

    std::string public_key_, private_key_;
    std::deque<Fault> faults_;
    std::vector<Call> calls_;
    int users_ = 0;
    int sessions_ = 0;
};

// The first element of a tree found at path ("" path: the root), or null.
const mk_xml_elem* find_path(const mk_xml_elem* root, const std::string& path);

}  // namespace protocol_test
