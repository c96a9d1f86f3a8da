#include "app/resource_images.h"

int CResourceImageList::Add(uint32_t id, std::unique_ptr<uint8_t[]>&& data, uint32_t size) {
    if (Find(id)) return 0;
    images_.push_back(new CResourceImage{id, std::move(data), size});
    return 1;
}

const CResourceImage* CResourceImageList::Find(uint32_t id) const {
    for (const CResourceImage* image : images_)
        if (image->id == id) return image;
    return nullptr;
}

void CResourceImageList::Clear() { images_.clear(); }

void CResourceImageList::FreeAll() {
    for (CResourceImage* image : images_) delete image;
    images_.clear();
}

CResourceImageList& ResourceImageStore() {
    static CResourceImageList store;
    return store;
}
