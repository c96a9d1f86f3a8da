// The store of images loaded from the program's GIF resources (the search and about-box logos), one
// process-wide object filled when the wizard opens and freed when it closes. It takes no lock: only
// the user-interface thread uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct CResourceImage {
    uint32_t id = 0;
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
};

class CResourceImageList {
  public:
    // Stores the image under id and takes data over: 1. When id is stored already: 0, and data stays
    // the caller's.
    int Add(uint32_t id, std::unique_ptr<uint8_t[]>&& data, uint32_t size);
    const CResourceImage* Find(uint32_t id) const;
    // Empties the store (it is empty already whenever the wizard opens and calls this).
    void Clear();
    // Frees every record with its data.
    void FreeAll();
    int GetSize() const { return int(images_.size()); }

  private:
    // One allocation per record, so that a record found stays where it is while others are added.
    std::vector<std::unique_ptr<CResourceImage>> images_;
};

// The process's image store.
CResourceImageList& ResourceImageStore();
