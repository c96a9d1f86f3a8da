/*
 * Keeps copies of each found disc's match images, with a chosen match per disc, and looks them up
 * by row or by table of contents. CDiscEntry owns its images in match order and keeps the chosen
 * index. CDiscList owns the entries in append order behind one mutex. Since std::mutex is not
 * recursive, lookups by toc first call FindByToc, which locks and releases, and then lock again to
 * read or change the entry's choice. Returned pointers stay owned by the list.
 */
#include "app/disc_list.h"

#include <cstring>

#include "kit/runtime/mem.h"

CByteBuffer::CByteBuffer(const uint8_t* data, uint32_t size) {
    if (!data || size == 0) return;
    data_.reset(mk_new_array_nothrow<uint8_t>(size));
    if (!data_) return;
    std::memcpy(data_.get(), data, size);
    size_ = size;
}

CByteBuffer::~CByteBuffer() = default;

CDiscEntry::CDiscEntry() { std::memset(&toc_, 0, sizeof toc_); }

CDiscEntry::CDiscEntry(const mk_toc& toc) : toc_(toc) {}

CDiscEntry::~CDiscEntry() {
    images_.clear();
    std::memset(&toc_, 0, sizeof toc_);
}

int CDiscEntry::Add(const uint8_t* data, uint32_t size) {
    std::unique_ptr<CByteBuffer> image(mk_new_nothrow<CByteBuffer>(data, size));
    // A failure is a non-empty source whose copy got no memory. A null or empty source is still
    // appended as an image-less match holding an empty buffer.
    if (!image || (data && size && !image->GetData())) return -1;
    images_.push_back(std::move(image));
    return int(images_.size()) - 1;
}

int CDiscEntry::SetCurSel(int index) {
    if (index < 0 || index >= int(images_.size())) return -1;
    current_ = index;
    return index;
}

// current_ starts at 0, so an entry without images returns null until one is added.
CByteBuffer* CDiscEntry::GetCurrent() const { return GetAt(current_); }

CByteBuffer* CDiscEntry::GetAt(int index) const {
    if (index < 0 || index >= int(images_.size())) return nullptr;
    return images_[size_t(index)].get();
}

int CDiscEntry::MatchesToc(const mk_toc* toc) const {
    if (!toc || toc->count != toc_.count) return 0;
    // Example: a stored count of 3 compares 3 offsets. A count above MK_TOC_MAX_OFFSETS compares
    // only the MK_TOC_MAX_OFFSETS offsets the array holds.
    uint32_t n = toc_.count < MK_TOC_MAX_OFFSETS ? toc_.count : MK_TOC_MAX_OFFSETS;
    return std::memcmp(toc->offsets, toc_.offsets, n * sizeof(uint32_t)) == 0 ? 1 : 0;
}

CDiscList::~CDiscList() { RemoveAll(); }

int CDiscList::Add(std::unique_ptr<CDiscEntry> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    return int(entries_.size()) - 1;
}

int CDiscList::GetSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(entries_.size());
}

void CDiscList::RemoveAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

CDiscEntry* CDiscList::FindByToc(const mk_toc* toc, int* index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i]->MatchesToc(toc)) {
            if (index) *index = int(i);
            return entries_[i].get();
        }
    }
    if (index) *index = -1;
    return nullptr;
}

int CDiscList::SelectMatchByToc(const mk_toc* toc, int index) {
    CDiscEntry* entry = FindByToc(toc, nullptr);
    if (!entry) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    return entry->SetCurSel(index);
}

CByteBuffer* CDiscList::CurrentImageAt(int row) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (row < 0 || row >= int(entries_.size())) return nullptr;
    return entries_[size_t(row)]->GetCurrent();
}

CByteBuffer* CDiscList::CurrentImageByToc(const mk_toc* toc) const {
    CDiscEntry* entry = FindByToc(toc, nullptr);
    if (!entry) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return entry->GetCurrent();
}
