#include "app/resource_images.h"

int CResourceImageList::Add(uint32_t id, std::unique_ptr<uint8_t[]>&& data, uint32_t size) {
    if (Find(id)) return 0;
    images_.push_back(std::make_unique<CResourceImage>(CResourceImage{id, std::move(data), size}));
    return 1;
}

const CResourceImage* CResourceImageList::Find(uint32_t id) const {
    for (const auto& image : images_)
        if (image->id == id) return image.get();
    return nullptr;
}

void CResourceImageList::Clear() { images_.clear(); }

void CResourceImageList::FreeAll() { images_.clear(); }

CResourceImageList& ResourceImageStore() {
    static CResourceImageList store;
    return store;
}
