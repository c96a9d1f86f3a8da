// Helpers shared by the text layer's tests: byte notation, a started layer, and allocation hooks
// that count live blocks of the tracked family and can make the Nth allocation fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// "E3 81 82" to its bytes.
std::string hex(const std::string& spaced);
// Bytes to "E3 81 82".
std::string to_hex(const std::string& bytes);
// A UTF-16 string as little-endian bytes.
std::string utf16le(const std::u16string& s);

// Starts the memory module and the text layer (transliteration on) for each test.
class TextLayerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// Installs hooks on the tracked family for its lifetime.
class AllocationTracker {
  public:
    AllocationTracker();
    ~AllocationTracker();
    // Makes the nth allocation from now on fail (1 is the next one); 0 never.
    void fail_at(int nth);
    // Blocks handed out and not yet released.
    long live() const;
    // Allocations attempted since the last fail_at.
    int attempts() const;
};
