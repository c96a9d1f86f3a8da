// sonorak-democard: the demo memory card of scripts/run, made and checked the way the in-car unit
// would.
//
//   sonorak-democard --settings FILE --catalogue FILE --out EXPORT.DAT [--format N] [--unit-id ID]
//   sonorak-democard --settings FILE --check IMPORT.DAT [--format N] [--unit-id ID]
//
// The first form writes an export.dat with one disc record per distinct table of contents of the
// reference service's catalogue (albums first, in catalogue order, then the tables that match
// nothing), so that the demo meets every kind of CD the catalogue holds. The second reads an
// import.dat as the unit of that format would: it prints what the unit takes (every CD's titles,
// readings, tracks, cover size and secondary texts) or every rule the file breaks, and exits 1 then.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kit/runtime/settings.h"
#include "refservice/online_catalogue.h"
#include "testing/title_layouts.h"
#include "testing/unit_sim.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: sonorak-democard --settings FILE --catalogue FILE --out EXPORT.DAT [--format N] "
                 "[--unit-id ID]\n"
                 "       sonorak-democard --settings FILE --check IMPORT.DAT [--format N] [--unit-id ID]\n");
    return 2;
}

bool ParseNumber(const char* text, uint32_t& value) {
    value = 0;
    if (!*text) return false;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || p - text >= 6) return false;
        value = value * 10 + uint32_t(*p - '0');
    }
    return true;
}

bool LoadKeys(const char* settings, unit_sim::Keys& keys) {
    uint32_t bad_line = 0;
    if (mk_settings_load(settings, &bad_line) != MK_OK) {
        std::fprintf(stderr, "democard: cannot read the settings %s (line %u)\n", settings, bad_line);
        return false;
    }
    char key[80];
    size_t length = 0;
    keys.key_block.resize(64);
    if (mk_settings_get_text("card_key", key, sizeof key, &length) != MK_OK ||
        mk_settings_get_bytes("card_key_block", keys.key_block.data(), keys.key_block.size()) != MK_OK) {
        std::fprintf(stderr, "democard: the settings lack card_key or card_key_block\n");
        return false;
    }
    keys.card_key.assign(key, length);
    return true;
}

// The import code the unit of an export code reads.
uint32_t ImportCodeOf(uint32_t export_code) {
    switch (export_code) {
        case 0:
            return 2;
        case 4:
            return 5;
        case 6:
            return 7;
        case 256:
            return 257;
        default:
            return 0;
    }
}

int WriteCard(const char* catalogue_path, const char* out, uint32_t format, const std::string& unit_id,
              const unit_sim::Keys& keys) {
    refservice::OnlineCatalogue catalogue;
    std::string error;
    if (!refservice::load_online_catalogue(catalogue_path, &catalogue, &error)) {
        std::fprintf(stderr, "democard: %s: %s\n", catalogue_path, error.c_str());
        return 1;
    }
    unit_sim::Export content;
    content.format_code = format;
    content.unit_id = unit_id;
    std::set<std::vector<uint32_t>> seen;
    auto add = [&](const std::vector<uint32_t>& toc) {
        if (toc.size() < 2 || !seen.insert(toc).second) return;
        unit_sim::Disc disc;
        std::string id = "demo-" + std::to_string(content.discs.size() + 1);
        disc.identifier.assign(id.begin(), id.end());
        disc.offsets = toc;
        content.discs.push_back(disc);
    };
    for (const auto& album : catalogue.albums) add(album.toc);
    for (const auto& toc : catalogue.unmatched) add(toc);
    unit_sim::ExportFile file = unit_sim::write_export(content, keys);
    std::ofstream stream(out, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(file.bytes.data()), std::streamsize(file.bytes.size()));
    if (!stream.flush()) {
        std::fprintf(stderr, "democard: cannot write %s\n", out);
        return 1;
    }
    std::printf("democard: %s with %zu CDs for unit %s (format %u)\n", out, content.discs.size(),
                unit_id.c_str(), format);
    return 0;
}

void PrintSecondary(const std::optional<std::vector<uint8_t>>& text) {
    if (!text) return;
    // Shift-JIS as the service sent it; shown as bytes up to the first zero.
    size_t n = 0;
    while (n < text->size() && (*text)[n]) ++n;
    std::printf("  [secondary %zu bytes]", n);
}

int CheckCard(const char* path, uint32_t format, const std::string& unit_id, const unit_sim::Keys& keys) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        std::printf("democard: there is no %s: the unit finds no titles\n", path);
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    unit_sim::CheckOptions options;
    options.final = true;
    options.format_code = ImportCodeOf(format);
    if (!unit_id.empty()) options.unit_id = unit_id;
    options.titles = true;
    unit_sim::ImportFile file = unit_sim::check_import(bytes, keys, options);
    if (!file.findings.empty()) {
        std::printf("democard: the unit refuses %s:\n", path);
        for (const auto& finding : file.findings) std::printf("  - %s\n", finding.c_str());
        return 1;
    }
    std::printf("democard: the unit takes %s: %u CDs for unit %s\n", path, file.record_count,
                file.unit_id.c_str());
    int n = 0;
    for (const auto& record : file.records) {
        ++n;
        if (!record.titles) continue;
        const unit_sim::Titles& t = *record.titles;
        std::printf("%d. %s / %s", n, t.title.c_str(), t.artist.c_str());
        if (!t.title_reading.empty()) std::printf("  (%s)", t.title_reading.c_str());
        if (!t.year.empty()) std::printf("  %s", t.year.c_str());
        std::printf("  cover: %s\n",
                    t.image.empty() ? "none" : (std::to_string(t.image.size()) + " bytes").c_str());
        int track = 0;
        for (const auto& tr : t.tracks) {
            if (++track > 5) {
                std::printf("   … %zu tracks in all\n", t.tracks.size());
                break;
            }
            std::printf("   %2d %s", track, tr.title.c_str());
            if (!tr.title_reading.empty()) std::printf("  (%s)", tr.title_reading.c_str());
            PrintSecondary(tr.secondary_text);
            std::printf("\n");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* settings = nullptr;
    const char* catalogue = nullptr;
    const char* out = nullptr;
    const char* check = nullptr;
    uint32_t format = 6;
    std::string unit_id = "SONORAK-DEMO-01";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        if (arg == "--settings") {
            settings = value;
        } else if (arg == "--catalogue") {
            catalogue = value;
        } else if (arg == "--out") {
            out = value;
        } else if (arg == "--check") {
            check = value;
        } else if (arg == "--format") {
            if (!ParseNumber(value, format)) return Usage();
        } else if (arg == "--unit-id") {
            unit_id = value;
        } else {
            return Usage();
        }
    }
    if (!settings || (!out && !check) || (out && check) || (out && !catalogue)) return Usage();
    unit_sim::Keys keys;
    if (!LoadKeys(settings, keys)) return 1;
    return out ? WriteCard(catalogue, out, format, unit_id, keys) : CheckCard(check, format, unit_id, keys);
}
