// XML parse + free and writing of a 50 KB answer-like document, ours against libxml2 in the same
// run; mk-crypt-4 encryption and decryption of a 20 KB body.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "kit/runtime/crypt.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/xml.h"

namespace {

// An answer of a lookup: albums with titles, credits and tracks, about 50 KB.
const std::string& answer_document() {
    // Albums are added until the string reaches 50 KiB (51200 bytes). The last album takes it past
    // that, so the exact size depends on the album markup. The document is built once, on the
    // first call.
    static const std::string doc = [] {
        std::string s =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<RESPONSES>\n  <RESPONSE STATUS=\"OK\">\n";
        int album = 0;
        while (s.size() < 50 * 1024) {
            ++album;
            s += "    <ALBUM ORD=\"" + std::to_string(album) + "\">\n";
            s += "      <MKID>" + std::to_string(100000 + album) + "-8F3A2C1D9E0B4A7C</MKID>\n";
            // The title mixes raw multi-byte UTF-8 with the &amp; entity, so both parsers must
            // decode text as well as split tags.
            s += "      <TITLE LANG=\"jpn\">\xE3\x82\xB5\xE3\x83\xB3\xE3\x83\x97\xE3\x83\xAB &amp; Songs " +
                 std::to_string(album) + "</TITLE>\n";
            s += "      <ARTIST>The Example Ensemble</ARTIST>\n      <DATE>1998</DATE>\n";
            s += "      <GENRE NUM=\"25332\" ID=\"3048\">Pop</GENRE>\n";
            s += "      <URL TYPE=\"COVERART\" SIZE=\"MEDIUM\" WIDTH=\"300\" "
                 "HEIGHT=\"300\">http://c.example/" +
                 std::to_string(album) + "</URL>\n";
            // Twelve tracks per album, each title carrying the escaped entities &lt; and &gt;.
            for (int t = 1; t <= 12; ++t) {
                s += "      <TRACK>\n        <TRACK_NUM>" + std::to_string(t) + "</TRACK_NUM>\n";
                s += "        <MKID>" + std::to_string(album * 100 + t) + "-1C2D3E4F</MKID>\n";
                s += "        <TITLE>Track number " + std::to_string(t) +
                     " &lt;live&gt;</TITLE>\n      </TRACK>\n";
            }
            s += "    </ALBUM>\n";
        }
        s += "  </RESPONSE>\n</RESPONSES>\n";
        return s;
    }();
    return doc;
}

// A static Memory object runs mk_mem_init during static initialisation, before BENCHMARK_MAIN
// starts any benchmark.
struct Memory {
    Memory() { mk_mem_init(); }
};
const Memory g_memory;

void BM_XmlParseFree_Kit(benchmark::State& state) {
    const std::string& doc = answer_document();
    for (auto _ : state) {
        mk_xml_elem* tree = nullptr;
        // A parse error only marks the run. The tree is freed in every iteration, so parse and
        // free are timed together.
        if (mk_xml_elem_parse_buffer(doc.data(), doc.size(), nullptr, &tree) != 0)
            state.SkipWithError("parse");
        mk_xml_elem_free(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_XmlParseFree_Kit);

void BM_XmlParseFree_Libxml2(benchmark::State& state) {
    const std::string& doc = answer_document();
    for (auto _ : state) {
        xmlDoc* d =
            xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "a.xml", "UTF-8", XML_PARSE_NONET);
        if (d == nullptr) state.SkipWithError("parse");
        xmlFreeDoc(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_XmlParseFree_Libxml2);

// The tree is parsed once, outside the loop, so only writing is timed. No byte count is set, so
// the result is time per written document.
void BM_XmlWrite_Kit(benchmark::State& state) {
    const std::string& doc = answer_document();
    mk_xml_elem* tree = nullptr;
    mk_xml_elem_parse_buffer(doc.data(), doc.size(), nullptr, &tree);
    for (auto _ : state) {
        char* text = mk_xml_write_document(tree, 1, 1, 1);
        benchmark::DoNotOptimize(text);
        mk_mem_free(text);
    }
    mk_xml_elem_free(tree);
}
BENCHMARK(BM_XmlWrite_Kit);

// As for the kit writer, the libxml2 tree is built once and only xmlDocDumpMemory plus xmlFree are
// timed.
void BM_XmlWrite_Libxml2(benchmark::State& state) {
    const std::string& doc = answer_document();
    xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "a.xml", "UTF-8", XML_PARSE_NONET);
    for (auto _ : state) {
        xmlChar* text = nullptr;
        int size = 0;
        xmlDocDumpMemory(d, &text, &size);
        benchmark::DoNotOptimize(text);
        xmlFree(text);
    }
    xmlFreeDoc(d);
}
BENCHMARK(BM_XmlWrite_Libxml2);

// A 20 KB body enciphered as a request would be and deciphered as an answer is.
void BM_Crypt4_EncryptDecrypt20K(benchmark::State& state) {
    // The keypair fills a 36-character public buffer and an 80-character private buffer.
    std::string pub(36, '\0'), priv(80, '\0');
    mk_crypt4_make_keypair(pub.data(), priv.data());
    std::vector<uint8_t> key;
    // Reads the public key as hexadecimal pairs, so 36 characters become 18 key bytes; for
    // example, "A0" becomes 160.
    for (size_t i = 0; i < pub.size(); i += 2)
        key.push_back(static_cast<uint8_t>(std::stoul(pub.substr(i, 2), nullptr, 16)));
    std::vector<uint8_t> body(20 * 1024);
    // The body repeats the 18-character text: byte i is character i % 18.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>("<TITLE>abc</TITLE>"[i % 18]);
    // The output buffer has 208 bytes of room beyond the body. encrypt reports the real ciphertext
    // size in length, and decrypt reads exactly that many bytes.
    std::vector<uint8_t> message(body.size() + 208);
    for (auto _ : state) {
        size_t length = 0;
        if (mk_crypt4_encrypt(key.data(), key.size(), MK_CRYPT_FORMAT_CRYPT4_ANSWER, body.data(), body.size(),
                              message.data(), message.size(), &length) != 0) {
            state.SkipWithError("encrypt");
        }
        uint8_t* plain = nullptr;
        size_t plain_length = 0;
        // Decryption is chosen by method name and takes the private key as text. The plain text
        // arrives in a new block, freed in each iteration.
        if (mk_crypt_decrypt("mk-crypt-4", priv.c_str(), message.data(), length, &plain, &plain_length) !=
            0) {
            state.SkipWithError("decrypt");
        }
        mk_mem_free(plain);
    }
    // The body is counted once per iteration, although it passes through both encryption and
    // decryption.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Crypt4_EncryptDecrypt20K);

}  // namespace

BENCHMARK_MAIN();
