// List element and category records of every type, in both storage forms. The first byte picks
// the type (low nibble) and the form (bit 4: fixed layout); the rest is the record.
#include <cstdint>

#include "kit/localdb/inventory.h"
#include "kit/localdb/listdb.h"
#include "kit/localdb/testkit/list_description.h"
#include "kit/runtime/mem.h"

namespace {

bool start() {
    mk_mem_init();
    mk_list_inventory_init(nullptr);
    localdb_testkit::apply_list_description();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = start();
    (void)started;
    if (size == 0) return 0;
    const uint32_t mode = (data[0] & 0x10) ? 3 : 2;
    const uint32_t pick = data[0] & 0x0F;
    const uint8_t* record = data + 1;
    const auto length = static_cast<uint32_t>(size - 1);
    if (pick >= MK_LIST_TYPE_COUNT) {
        mk_list_category_entry entry{};
        if (mk_list_category_read(mode, record, length, &entry) == MK_OK) {
            for (uint32_t i = 0; i < entry.language_count; ++i) (void)entry.language_ids[i];
            mk_list_category_free(&entry);
        }
        return 0;
    }
    const auto type = static_cast<mk_list_elem_type>(pick);
    const mk_list_elem_ops* ops = mk_list_elem_ops_for(type, mode);
    const mk_list_context context{0, nullptr};
    mk_list_elem* e = nullptr;
    if (ops->read(&context, record, length, &e) == MK_OK) {
        for (uint32_t i = 0; i < e->child_count; ++i) (void)e->child_ids[i];
        for (uint32_t i = 0; i < e->parent_count; ++i) (void)e->parent_ids[i];
        for (uint32_t i = 0; e->reps && i < e->reps->count; ++i) (void)e->reps->items[i]->type;
        ops->destroy(&context, e);
    }
    return 0;
}
