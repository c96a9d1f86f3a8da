// The fault script of the reference music-recognition service: which answer to spoil, and how.
//
// Script file (text): one fault per line, "#" starts a comment line:
//
//   <kind> <occurrence> <fault> [<milliseconds>]
//
// kind: KA, REGISTER, HELLO, TOC, TUI (album TUI lookups and the audio-work follow-up), LINK
// (chained and stand-alone), EXTRA, LIST, CONTENT. Every request of the protocol holds queries
// of these kinds (a key agreement and a cover GET are one of their own); the service counts each
// kind from 1 over its whole run. occurrence: the number of the query of that kind that gets the
// fault, or "*" for every one. A fault that spoils a whole answer spoils the answer of the request
// holding that query; the others change that query's RESPONSE only.
//
// Faults, with the wire sequence and the result the project's client must produce (a lookup of a
// registered user, the fault on its first try; "once" is a numbered occurrence, "always" is "*"):
//
//   ka-no-key         KA: the accept line has no key. The key agreement fails with 0x90170496;
//                     the exchange's repeat goes out under the client's own key, gets mkep 50003
//                     with the service's key and is sent again: KA, POST, POST, result 0.
//   mkep-key          mkep HEADER "X-MK-Encryption" CODE "50003" with the current key. Once: the
//                     same POST twice, result 0. Always: four POSTs, 0x90170501.
//   mkep-compression  mkep HEADER "X-MK-Compression" CODE "50003". The POST twice (the exchange
//                     repeats once), 0x9017054a.
//   other-key         the answer is enciphered under another key and says so. Once: the POST twice
//                     (the transport repeats on 0x90170501), result 0.
//   http-404          "404 Not Found" without X-MK lines. Once: twice, result 0; always: twice,
//                     0x90080128. CONTENT: one GET, 0x90080128.
//   http-500          the same with "500 Internal Server Error": always 0x90080129.
//   no-protocol       200 with the body but without X-MK-Protocol. Always: twice, 0x9017012c.
//   no-colon          a head line without ':'. Always: twice, 0x9017012c.
//   bare-lf           the head's lines end in LF alone. A network fault: one POST, then the socket
//                     layer's raised cancel cell ends the repeat with 0x9008012A;
//                     mk_net_last_error keeps 0x90080129.
//   close             closes without sending anything: as bare-lf (last error 0x90080129).
//   cut               the answer (or the cover) with the Content-Length of its whole body, half the
//                     body, then the close: a lost connection, never a whole answer. One POST, then
//                     the raised cancel cell ends the repeat with 0x9008012A; mk_net_last_error keeps
//                     0x90080003 (front end 7). CONTENT: one GET, 0x90080003.
//   stall             says nothing for the milliseconds given (default 2000), then closes: as
//                     close.
//   reset             resets the connection: as close, the last error 0x90080003.
//   bad-tag           one byte of the XMKC tag changed. Once: twice, result 0; always: twice,
//                     0x9007000B.
//   bad-zip           the mk-zip stream is damaged (only where the answer is compressed). Once:
//                     twice, 0; always: twice, 0x90150441.
//   error-root        the answer document is <ERROR><CODE>40000</CODE></ERROR>. Always: twice,
//                     0x90170554.
//   redirect          "302 Found" with Location: the same URL. The POST twice (the second to the
//                     Location), result 0.
//   rotate            a new service key pair before this request, which is refused with mkep 50003
//                     carrying the new key: the POST twice, result 0.
//   hello-50006       HELLO: CODE 50006. The lookup POST, a REGISTER, the lookup POST again under
//                     the new user; result 0 and the registration file holds the new user.
//   register-no-user  REGISTER: no USER (0x90170281). Once: REGISTER twice, then the lookup POST,
//                     result 0. Always: REGISTER twice, 0x90170281.
//   register-no-tag   REGISTER: USER without IDENT_TAG. The lookup succeeds without a user (HELLO
//                     without USER gets CODE 10000); the next lookup registers again.
//   scope-request     that query's RESPONSE has SCOPE "REQUEST": one POST, 0x90170544 (on TOC or
//                     TUI; on LINK/EXTRA the lookup still succeeds).
//   code-50005        that query's RESPONSE has CODE 50005: one POST, 0x90170557 (TOC, TUI).
//   list-code         LIST: CODE 10004. One POST, 0x903104a0.
//   item-no-size      LIST: ITEM without FILESIZE. One POST, 0x90170281.
//   empty             CONTENT: 200 with an empty body. One GET, 0x90200009.
//   bad-envelope      CONTENT: one byte of the envelope's body tag changed. One GET, 0x901F000B.
//   oversize          CONTENT: the image padded to 102,401 bytes (still a whole image). One GET;
//                     the front end answers 20.
//   huge-length       CONTENT: the cover's answer states a Content-Length of 200 MiB, sends its
//                     envelope and closes. One GET, 0x90080007 (more than the client collects); the
//                     front end answers 20.
//   huge-body         CONTENT: the cover's envelope followed by zero bytes to 16 MiB and one more,
//                     sent without a Content-Length, so that only its bytes tell. One GET,
//                     0x90080007; the front end answers 20.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace refservice {

// The kinds of query a fault names (content stays last: the script keeps a count for each).
enum class QueryKind { key_agreement, register_user, hello, toc, tui, link, extra, list, content };

enum class Fault {
    none,
    ka_no_key,
    mkep_key,
    mkep_compression,
    other_key,
    http_404,
    http_500,
    no_protocol,
    no_colon,
    bare_lf,
    close,
    stall,
    reset,
    bad_tag,
    bad_zip,
    error_root,
    redirect,
    rotate,
    hello_50006,
    register_no_user,
    register_no_tag,
    scope_request,
    code_50005,
    list_code,
    item_no_size,
    empty,
    bad_envelope,
    oversize,
    cut,
    huge_length,
    huge_body,
};

// The names the script gives them ("TOC", "http-404"; "" for Fault::none): the transcript writes
// these too.
const char* query_kind_name(QueryKind kind);
const char* fault_name(Fault fault);

// True for a fault that changes the RESPONSE of its query only (hello-50006, register-no-user,
// register-no-tag, scope-request, code-50005, list-code, item-no-size); every other fault spoils
// the whole answer of the request that holds the query.
bool changes_one_response(Fault fault);

// The fault one query gets.
struct FaultHit {
    Fault fault = Fault::none;
    int milliseconds = 0;  // as the script gives it; 0 when it gives none
};

class FaultScript {
  public:
    bool parse(const std::string& text, std::string* error);
    bool load(const std::string& path, std::string* error);
    // Counts one more query of the kind and answers the fault for it.
    FaultHit next(QueryKind kind);

  private:
    struct Rule {
        QueryKind kind = QueryKind::key_agreement;
        uint32_t occurrence = 0;  // 0 for every occurrence
        FaultHit hit;
    };
    std::vector<Rule> rules_;
    std::array<uint32_t, static_cast<size_t>(QueryKind::content) + 1> seen_{};
};

}  // namespace refservice
