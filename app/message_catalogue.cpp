#include "app/message_catalogue.h"

#include <array>

#include "app/strings.h"
#include "app/ui/backend.h"

namespace {

constexpr std::array<CatalogueEntry, 27> kCatalogue = {{
    {1, 133, MessageKind::Error},        {2, 115, MessageKind::Error},
    {3, 107, MessageKind::Warning},      {4, 116, MessageKind::Error},
    {5, 102, MessageKind::Error},        {6, 112, MessageKind::Question},
    {7, 110, MessageKind::Error},        {8, 111, MessageKind::Error},
    {9, 137, MessageKind::Warning},      {10, 136, MessageKind::Error},
    {11, 113, MessageKind::Information}, {13, 117, MessageKind::Question},
    {15, 115, MessageKind::Error},       {16, 132, MessageKind::Information},
    {17, 134, MessageKind::Warning},     {18, 128, MessageKind::Question},
    {19, 135, MessageKind::Error},       {20, 136, MessageKind::Information},
    {21, 139, MessageKind::Question},    {22, 140, MessageKind::Question},
    {23, 141, MessageKind::Error},       {24, 142, MessageKind::Warning},
    {25, 143, MessageKind::Warning},     {27, 144, MessageKind::Warning},
    {28, 145, MessageKind::Error},       {29, 147, MessageKind::Warning},
    {30, 136, MessageKind::Error},
}};

// Front-end results that have a catalogue code; every other result maps to -1.
struct ResultCode {
    mk_api_result result;
    int32_t code;
};

constexpr std::array<ResultCode, 11> kResultCodes = {{
    {0, 0},
    {2, 1},
    {3, 7},
    {4, 8},
    {5, 8},
    {7, 9},
    {8, 10},
    {9, 14},  // cancelled: nothing shown
    {11, 2},
    {16, 2},
    {18, 30},
}};

}  // namespace

const CatalogueEntry* FindCatalogueEntry(uint32_t code) {
    for (const auto& entry : kCatalogue)
        if (entry.code == code) return &entry;
    return nullptr;
}

uint32_t MessageStyle(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return ui::MB_OK | ui::MB_ICONHAND;
        case MessageKind::Warning:
            return ui::MB_OK | ui::MB_ICONEXCLAMATION;
        case MessageKind::Question:
            return ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION | ui::MB_DEFBUTTON2;
        case MessageKind::Information:
            return ui::MB_OK | ui::MB_ICONASTERISK;
    }
    return ui::MB_OK;
}

uint32_t CaptionId(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return 108;
        case MessageKind::Information:
            return 114;
        default:
            return 109;
    }
}

int ShowAppMessage(ui::Dialog* owner, uint32_t code) {
    const CatalogueEntry* entry = FindCatalogueEntry(code);
    if (!entry) return 0;
    return ui::MessageBox(owner, LoadAppString(entry->text_id), LoadAppString(CaptionId(entry->kind)),
                          MessageStyle(entry->kind));
}

int32_t MapSdkResult(mk_api_result result) {
    for (const auto& row : kResultCodes)
        if (row.result == result) return row.code;
    return -1;
}
