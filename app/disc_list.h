// The cover images of a search: one CDiscEntry per found CD with the image of each of its matches and
// the chosen one, collected in a CDiscList in result-list order.
//
// The search page appends each CD's entry as the worker hands it over and reads them when a row is
// selected; the list takes a lock for every append and every lookup, so that it may be filled from
// another thread than the one that reads it. Entries are only appended and are complete before they
// are appended; an entry (and an image) found once stays valid until the list is emptied or
// destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "frontend/card.h"

// An owned copy of one byte block.
class CByteBuffer {
  public:
    CByteBuffer() = default;
    // Copies size bytes; a null pointer or a size of 0 (or no memory for the copy) gives an empty buffer.
    CByteBuffer(const uint8_t* data, uint32_t size);
    virtual ~CByteBuffer();
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    virtual const uint8_t* GetData() const { return data_.get(); }
    virtual uint32_t GetSize() const { return size_; }

  private:
    std::unique_ptr<uint8_t[]> data_;
    uint32_t size_ = 0;
};

class CDiscEntry {
  public:
    CDiscEntry();
    explicit CDiscEntry(const mk_toc& toc);
    virtual ~CDiscEntry();
    CDiscEntry(const CDiscEntry&) = delete;
    CDiscEntry& operator=(const CDiscEntry&) = delete;

    // Appends a copy of the image of the next match (size 0: a match without an image); its index, or
    // -1 when there is no memory for it.
    virtual int Add(const uint8_t* data, uint32_t size);
    // Makes index the chosen match when it is in range and returns it; otherwise -1, the choice stays.
    virtual int SetCurSel(int index);
    virtual CByteBuffer* GetCurrent() const;
    virtual CByteBuffer* GetAt(int index) const;
    // 1 when toc has the entry's track count and the same first count offsets, else 0.
    virtual int MatchesToc(const mk_toc* toc) const;

    int GetSize() const { return int(images_.size()); }
    int GetCurSelIndex() const { return current_; }
    const mk_toc& GetToc() const { return toc_; }

  private:
    std::vector<std::unique_ptr<CByteBuffer>> images_;
    mk_toc toc_;
    int current_ = 0;
};

class CDiscList {
  public:
    CDiscList() = default;
    virtual ~CDiscList();
    CDiscList(const CDiscList&) = delete;
    CDiscList& operator=(const CDiscList&) = delete;

    // Takes the entry over and returns its row index.
    int Add(std::unique_ptr<CDiscEntry> entry);
    int GetSize() const;
    void RemoveAll();

    // The first entry that matches toc, with its index (index may be null); null and -1 when none.
    virtual CDiscEntry* FindByToc(const mk_toc* toc, int* index) const;
    // Chooses match index of the entry found for toc; -1 when no entry matches.
    virtual int SelectMatchByToc(const mk_toc* toc, int index);
    // The chosen image of the entry at row, or null.
    virtual CByteBuffer* CurrentImageAt(int row) const;
    virtual CByteBuffer* CurrentImageByToc(const mk_toc* toc) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<CDiscEntry>> entries_;
};
