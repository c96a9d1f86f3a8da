// Conversion speed of the text layer against the C library's iconv (CP932 and UTF-16LE), over about
// 1 MB of generated Japanese album and track titles: mixed kanji, kana, half-width katakana, Latin
// letters, digits and symbols. Each title is converted on its own, as the lookup front end and the
// search worker do, and the whole corpus is also converted in one call.
//
// The iconv side gets its best case: one descriptor opened once and a reused output buffer, while
// the text layer hands out a new block per title. iconv stops at every character code page 932
// lacks; the loop steps over it and goes on. In one call over the whole corpus that is slow in the
// C library itself (it converts the chunk again to find where it stopped), so the per-title figures
// are the ones to compare for Shift-JIS.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/runtime/mem.h"
#include "textconv/text.h"

namespace {

// Deterministic corpus so that runs compare.
struct corpus {
    std::vector<std::string> titles;
    std::string joined;
    size_t bytes = 0;
};

const corpus& titles() {
    static const corpus c = [] {
        // clang-format off
        const char* words[] = {
            "愛", "夜明け", "さくら", "サクラ", "東京", "物語", "風の", "歌", "君と", "僕らの", "未来へ", "恋",
            "ありがとう", "ラブソング", "メロディー", "ｻｸﾗ", "ﾒﾛﾃﾞｨｰ", "ﾗｲﾌﾞ", "Love", "Forever", "Live",
            "Remix", "feat.", "Best", "Vol.", "2", "10", "1999", "～", "・", "「", "」", "（", "）", "！", "？",
            "♪", "★", "☆", "♡", "Ⅱ", "①", "ヴァイオリン", "交響曲", "第九番", "短調", "Op.", "No.", "〜",
            "Ａ", "ＢＥＳＴ", "１２３", "(Live)", "[Disc 1]", "-", "/", "&", "–", "—", "’", "é", "…", "髙", "﨑",
            "雪月花", "鏡", "花火", "海辺の", "Café", "ちいさな", "たび", "夢", "星空", "ステージ", "ﾊﾟﾚｰﾄﾞ",
        };
        // clang-format on
        const size_t n_words = sizeof(words) / sizeof(words[0]);
        corpus c;
        uint32_t state = 12345;
        auto next = [&state] {
            state = state * 1103515245u + 12345u;
            return state >> 16;
        };
        while (c.bytes < 1024 * 1024) {
            std::string title;
            const uint32_t count = 2 + next() % 7;
            for (uint32_t i = 0; i < count; ++i) {
                if (i && next() % 3 == 0) title += ' ';
                title += words[next() % n_words];
            }
            c.bytes += title.size();
            c.joined += title;
            c.joined += '\n';
            c.titles.push_back(std::move(title));
        }
        return c;
    }();
    return c;
}

struct layer {
    layer() {
        mk_mem_init();
        mk_text_init(1);
    }
    ~layer() {
        mk_text_shutdown();
        mk_mem_shutdown();
    }
};

void ours_per_title(benchmark::State& state, uint32_t encoding) {
    layer started;
    const corpus& c = titles();
    for (auto _ : state) {
        size_t produced = 0;
        for (const std::string& t : c.titles) {
            char* out = nullptr;
            uint32_t length = 0;
            if (mk_text_convert(t.data(), static_cast<uint32_t>(t.size()), &out, &length, encoding) != 0) {
                state.SkipWithError("conversion failed");
                return;
            }
            produced += length;
            mk_mem_free(out);
        }
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void iconv_per_title(benchmark::State& state, const char* target) {
    const corpus& c = titles();
    iconv_t cd = iconv_open(target, "UTF-8");
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        size_t produced = 0;
        for (const std::string& t : c.titles) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            char* in = const_cast<char*>(t.data());
            size_t in_left = t.size();
            char* out = buffer.data();
            size_t out_left = buffer.size();
            // Characters without a code are skipped one byte at a time, as a caller would.
            while (in_left > 0 && iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
                ++in;
                --in_left;
            }
            produced += buffer.size() - out_left;
        }
        benchmark::DoNotOptimize(produced);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void ours_whole(benchmark::State& state, uint32_t encoding) {
    layer started;
    const corpus& c = titles();
    for (auto _ : state) {
        char* out = nullptr;
        uint32_t length = 0;
        mk_text_convert(c.joined.data(), static_cast<uint32_t>(c.joined.size()), &out, &length, encoding);
        benchmark::DoNotOptimize(length);
        mk_mem_free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.joined.size()));
}

void iconv_whole(benchmark::State& state, const char* target) {
    const corpus& c = titles();
    iconv_t cd = iconv_open(target, "UTF-8");
    std::vector<char> buffer(c.joined.size() * 2 + 16);
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* in = const_cast<char*>(c.joined.data());
        size_t in_left = c.joined.size();
        char* out = buffer.data();
        size_t out_left = buffer.size();
        while (in_left > 0 && iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
            ++in;
            --in_left;
        }
        benchmark::DoNotOptimize(out_left);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.joined.size()));
}

BENCHMARK_CAPTURE(ours_per_title, sjis, MK_TEXT_SJIS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(iconv_per_title, cp932, "CP932")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours_per_title, utf16, MK_TEXT_UTF16LE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(iconv_per_title, utf16le, "UTF-16LE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours_whole, sjis, MK_TEXT_SJIS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(iconv_whole, cp932, "CP932")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours_whole, utf16, MK_TEXT_UTF16LE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(iconv_whole, utf16le, "UTF-16LE")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
