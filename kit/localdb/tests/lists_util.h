// Helpers of the list tests: the generated database files, a kit started on them, and small
// builders of list records.
#pragma once

#include <cstdint>
#include <string>

#include "kit/runtime/params.h"
#include "tools/dbgen/lists_gen.h"

namespace lists_test {

// Folder of the files that sonorak-dbgen wrote at build time.
std::string generated_dir();
// Copies the four generated files into `dir`.
void copy_generated(const std::string& dir);

// A start-up parameter list for a kit on the files in `folder`: client id and tag, open mode "0",
// display level 2, and optionally the language option (parameter 7).
struct KitParams {
    mk_init_params list{};
    std::string folder;
    std::string language;
    explicit KitParams(const std::string& data_folder, const std::string& language_option = "");
    void set(uint32_t index, const char* value);
};

// Installs the modules of the local database library and of the lists.
void install_modules();

// A protocol-buffer message packed field by field. Written for the tests from the wire format
// alone, apart from the generator's encoder and from the protocol-buffer library, so that the
// record readers are checked against an encoder that shares no code with either.
class PbMessage {
  public:
    PbMessage& uint(uint32_t field, uint64_t value);            // varint
    PbMessage& text(uint32_t field, const std::string& value);  // length-delimited
    PbMessage& message(uint32_t field, const PbMessage& value);
    const dbgen::Bytes& bytes() const { return bytes_; }

  private:
    void key(uint32_t field, uint8_t wire_type);
    void base128(uint64_t value);
    void delimited(uint32_t field, const uint8_t* data, size_t size);
    dbgen::Bytes bytes_;
};

// One representation of a list element: type, display text, language id, primary flag.
PbMessage representation(uint32_t type, const std::string& display, const std::string& language,
                         bool primary = true);

}  // namespace lists_test
