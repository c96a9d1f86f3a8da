// Reading a ten-match answer of about 100 KB into validated album records (parse + select + read
// + validate), per album, with libxml2's parse of the same text as the reference; the MKXD encode
// and decode of an extended-data record with every field set.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/online/reader.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/str.h"

namespace {

// Number of ALBUM_LOCATOR entries and ALBUM elements generated. BM_AnswerToAlbums reads exactly
// this many matches in each iteration, and per_album() divides by it, so the document and both
// figures change together.
constexpr int kMatches = 10;

// Builds a TUI element from an id and a tag. For example, tui(40000003, "F00D3") gives
// "<TUI><ID>40000003</ID><TAG>F00D3</TAG></TUI>". The tag is pasted in unescaped, so it must hold
// no XML markup characters.
std::string tui(int id, const std::string& tag) {
    return "<TUI><ID>" + std::to_string(id) + "</ID><TAG>" + tag + "</TAG></TUI>";
}

// Builds an official NAME element whose DISPLAY and PHONETIC children hold the two texts, which
// are pasted in unescaped.
std::string name(const std::string& display, const std::string& yomi) {
    return "<NAME TYPE=\"official\" LANG=\"44\"><DISPLAY>" + display +
           "</DISPLAY><PHONETIC DATASOURCE=\"aim-yomi\">" + yomi + "</PHONETIC></NAME>";
}

// Ten albums of 21 tracks with credits, readings, genres and descriptors.
const std::string& answer_document() {
    // The static lambda runs on the first call only. main calls this before the benchmarks run,
    // when it prints the size, so the cost of generating the document never falls inside a timed
    // loop.
    static const std::string doc = [] {
        std::string s =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<RESPONSES><RESPONSE IDENT=\"1\" "
            "CODE=\"10003\" SCOPE=\"ITEM\"><ALBUM_MATCH>";
        // Locator m carries the same id (40000000 + m) and tag ("F00D" + m) as the TUI that closes
        // ALBUM m further down, so each locator has a matching album.
        for (int m = 0; m < kMatches; ++m)
            s += "<ALBUM_LOCATOR>" + tui(40000000 + m, "F00D" + std::to_string(m)) + "</ALBUM_LOCATOR>";
        s += "</ALBUM_MATCH>\n";
        for (int m = 0; m < kMatches; ++m) {
            s += "<ALBUM VERSION=\"2\"><FLAG NAME=\"CMI\">Y</FLAG><PKG_LANG ID=\"44\"></PKG_LANG>";
            s += "<CREDIT><ROLE LIST_ID=\"5\" ID=\"123\"></ROLE>" + name("作曲 太郎", "サッキョクタロウ") +
                 "</CREDIT>";
            s += "<CREDIT>" + name("港 ミナト", "ミナトミナト") +
                 "<ARTIST_TYPE ID=\"2\"></ARTIST_TYPE><ORIGIN ID=\"31\"></ORIGIN><ERA PRIMARY=\"Y\" "
                 "ID=\"1990\"></ERA></CREDIT>";
            s += "<GENRE VERSION=\"1\" PRIMARY=\"Y\" ID=\"3\"></GENRE><GENRE VERSION=\"2\" PRIMARY=\"Y\" "
                 "ID=\"101101\"></GENRE>";
            s += "<DESCRIPTOR DATASOURCE=\"mk-mood\" VERSION=\"1\"><DESCRIPTOR_TYPE "
                 "ID=\"3\"></DESCRIPTOR_TYPE>"
                 "<DESCRIPTOR_ITEM ID=\"42\"></DESCRIPTOR_ITEM><DATA>42:80,17:20</DATA></DESCRIPTOR>";
            s +=
                "<REV><LEVEL>3</LEVEL></REV><TITLE TYPE=\"official\" LANG=\"44\"><DISPLAY>夜明けのアルバム " +
                std::to_string(m) +
                "</DISPLAY><PHONETIC DATASOURCE=\"aim-yomi\">ヨアケノアルバム</PHONETIC></TITLE>"
                "<TITLE TYPE=\"alternate\" LANG=\"1\"><DISPLAY>Album at Dawn</DISPLAY></TITLE>";
            // Each album gets 21 tracks, which agrees with the TRACK_CNT of 21 written after the
            // loop. Track TUI ids are 50000000 + m*100 + t; for example, m=2 and t=5 give
            // 50000205. Because t stays below 100, the ids are unique across albums.
            for (int t = 1; t <= 21; ++t) {
                s +=
                    "<TRACK><CREDIT>" + name("港 ミナト", "ミナトミナト") + "</CREDIT><ORD>" +
                    std::to_string(t) +
                    "</ORD><GENRE VERSION=\"2\" PRIMARY=\"Y\" ID=\"101102\"></GENRE><TITLE TYPE=\"official\">"
                    "<DISPLAY>波の歌 第" +
                    std::to_string(t) +
                    "番</DISPLAY><PHONETIC DATASOURCE=\"aim-yomi\">ナミノウタ</PHONETIC></TITLE>" +
                    tui(50000000 + m * 100 + t, "BEEF" + std::to_string(t)) + "</TRACK>\n";
            }
            s += "<TRACK_CNT>21</TRACK_CNT>" + tui(40000000 + m, "F00D" + std::to_string(m)) +
                 "<CERTIFIER><LEVEL>2</LEVEL></CERTIFIER><DATE>1994</DATE><LABEL>みなと音楽工房</LABEL></"
                 "ALBUM>\n";
        }
        s += "</RESPONSE></RESPONSES>\n";
        return s;
    }();
    return doc;
}

// The counter value is kMatches. kIsIterationInvariantRate multiplies it by the iteration count
// and divides by the elapsed time, which gives albums per second. kInvert turns that into seconds
// per album, so both answer benchmarks report time per album.
benchmark::Counter per_album() {
    return benchmark::Counter(kMatches,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Each iteration parses the whole document, finds RESPONSE, then for each match index selects the
// element and reads it into an album. Every album is freed before the next index and the tree
// after the last one, so allocation and freeing are timed too.
void BM_AnswerToAlbums(benchmark::State& state) {
    const std::string& doc = answer_document();
    for (auto _ : state) {
        mk_xml_elem* tree = nullptr;
        // After SkipWithError the benchmark must leave the loop, so it returns at once.
        if (mk_xml_elem_parse_buffer(doc.data(), doc.size(), nullptr, &tree) != MK_OK) {
            state.SkipWithError("parse");
            return;
        }
        const mk_xml_elem* response = mk_xml_elem_find_child(tree, "RESPONSE");
        for (uint32_t i = 0; i < kMatches; ++i) {
            mk_xml_elem* element = nullptr;
            mk_album* album = nullptr;
            // Only the matched element is asked for. A failure of either the selection or the read
            // ends the run as an error.
            if (mk_album_match_at(response, i, &element, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr) != MK_OK ||
                mk_album_read(element, nullptr, &album) != MK_OK) {
                state.SkipWithError("read");
                return;
            }
            benchmark::DoNotOptimize(album);
            mk_album_free(&album);
        }
        mk_xml_elem_free(tree);
    }
    // Counts the whole document once per iteration, the same as the libxml2 benchmark, so the two
    // byte rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    state.counters["per_album"] = per_album();
}
BENCHMARK(BM_AnswerToAlbums);

// The reference parses the same text into a tree and frees it, with no selection or album reading.
// XML_PARSE_NONET forbids network access during the parse.
void BM_AnswerParseLibxml2(benchmark::State& state) {
    const std::string& doc = answer_document();
    for (auto _ : state) {
        xmlDocPtr parsed =
            xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "answer.xml", nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(parsed);
        xmlFreeDoc(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    state.counters["per_album"] = per_album();
}
BENCHMARK(BM_AnswerParseLibxml2);

// Allocates a zeroed record and fills its four text fields with mk_str_dup results rather than the
// caller's literals.
mk_xid* xid(const char* idstr, const char* token, const char* source, const char* type) {
    auto* x = static_cast<mk_xid*>(mk_mem_calloc(sizeof(mk_xid)));
    x->idstr = mk_str_dup(idstr);
    x->token = mk_str_dup(token);
    x->datasource = mk_str_dup(source);
    x->datatype = mk_str_dup(type);
    return x;
}

// The record is built once, outside the loop, with every field set. Each iteration encodes it to
// text, decodes that into a fresh record, and frees both, so one iteration is one full round trip.
void BM_MkxdEncodeDecode(benchmark::State& state) {
    mk_xd_record* r = nullptr;
    mk_xd_create(&r);
    r->gid = 7;
    r->primary_genre_id = 101101;
    r->secondary_genre_count = 1;
    // A single-entry block, matching secondary_genre_count of 1.
    r->secondary_genres = static_cast<mk_genre_pair*>(mk_mem_calloc(sizeof(mk_genre_pair)));
    r->secondary_genres[0] = {0, 102101};
    r->era_id = 1990;
    r->origin = 31;
    r->artist_type = 2;
    // One descriptor slot is created, and items[0] is filled below. Its pair lists are parsed from
    // the same "id:value" text form used in the DATA element of the answer document.
    mk_dsp_array_create(&r->descriptors, 1);
    r->descriptors->items[0]->ds = mk_str_dup("mk-mood");
    r->descriptors->items[0]->v = 1;
    r->descriptors->items[0]->mi = 42;
    r->descriptors->items[0]->ti = 120;
    mk_pairlist_parse("42:80,17:20", &r->descriptors->items[0]->md);
    mk_pairlist_parse("120:100", &r->descriptors->items[0]->bp);
    r->atu_id = mk_str_dup("40000001");
    r->atu_tag = mk_str_dup("F00D1");
    r->vtu_id = mk_str_dup("555");
    r->vtu_tag = mk_str_dup("VT");
    r->co = 3;
    r->ac = mk_str_dup("cover");
    // The xid array is built by hand: a block for two pointers, both filled, then count is set to
    // 2.
    r->xids = static_cast<mk_xid_array*>(mk_mem_calloc(sizeof(mk_xid_array)));
    r->xids->items = static_cast<mk_xid**>(mk_mem_calloc(2 * sizeof(mk_xid*)));
    r->xids->items[0] = xid("cover-40000001", "tok-1", "mk-content", "cover");
    r->xids->items[1] = xid("DT-884512", nullptr, "discotrove", nullptr);
    r->xids->count = 2;
    size_t text_length = 0;
    for (auto _ : state) {
        char* text = nullptr;
        mk_xd_record* back = nullptr;
        mk_xd_create(&back);
        // On failure the loop stops with break rather than return, so r is still freed after the
        // loop.
        if (mk_xd_encode(r, 0, &text) != MK_OK || mk_xd_decode(back, text) != MK_OK) {
            state.SkipWithError("round trip");
            break;
        }
        // Kept from the last successful iteration for the text_bytes counter.
        text_length = std::char_traits<char>::length(text);
        mk_xd_blob_free(&text);
        mk_xd_free(&back);
    }
    state.counters["text_bytes"] = static_cast<double>(text_length);
    mk_xd_free(&r);
}
BENCHMARK(BM_MkxdEncodeDecode);

}  // namespace

// Memory is initialised before the settings are loaded. The settings come from a temporary file
// that is written, loaded and removed, and any failure exits with 1 before a benchmark runs.
int main(int argc, char** argv) {
    mk_mem_init();
    // Envelope settings of the benchmark's own, not the installation's.
    char path[] = "/tmp/online_bench_settings_XXXXXX";
    // mkstemp replaces the XXXXXX in place and creates the file, which is why path is a writable
    // array and not a string literal.
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    const char settings[] =
        "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
        "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n";
    // A short write counts as a failure.
    const bool written =
        write(fd, settings, sizeof settings - 1) == static_cast<ssize_t>(sizeof settings - 1);
    close(fd);
    // When the write fell short, 1 is used instead of a load result, and the check below treats
    // anything other than MK_OK as failure.
    const mk_error loaded = written ? mk_settings_load(path, nullptr) : 1;
    // The file is removed whether or not the load succeeded, so no temporary file is left behind.
    unlink(path);
    if (loaded != MK_OK) return 1;
    std::fprintf(stderr, "answer document: %zu bytes, %d matches\n", answer_document().size(), kMatches);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
