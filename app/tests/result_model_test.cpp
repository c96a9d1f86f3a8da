// Cover images of a search, the image store, and the list's lock under a worker that appends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/disc_list.h"
#include "app/resource_images.h"

namespace {

// Fills the first offsets.size() entries in order; value-initialisation leaves the rest at zero.
mk_toc Toc(std::initializer_list<uint32_t> offsets) {
    mk_toc toc{};
    toc.count = uint32_t(offsets.size());
    uint32_t i = 0;
    for (uint32_t o : offsets) toc.offsets[i++] = o;
    return toc;
}

// Four distinct bytes, so the last byte (4) of a copy shows the whole buffer was taken.
const uint8_t kBytes[] = {1, 2, 3, 4};

TEST(ResultModel, ByteBufferCopiesOrStaysEmpty) {
    CByteBuffer copy(kBytes, 4);
    ASSERT_NE(copy.GetData(), kBytes);
    EXPECT_EQ(copy.GetSize(), 4u);
    EXPECT_EQ(copy.GetData()[3], 4);
    // Null data, zero size, or both each give a buffer with a null pointer and size 0.
    for (auto [data, size] : {std::pair<const uint8_t*, uint32_t>{nullptr, 4}, {kBytes, 0}, {nullptr, 0}}) {
        CByteBuffer empty(data, size);
        EXPECT_EQ(empty.GetData(), nullptr);
        EXPECT_EQ(empty.GetSize(), 0u);
    }
}

TEST(ResultModel, DiscEntryChoiceAndTocMatch) {
    CDiscEntry entry(Toc({150, 20000, 40000}));
    EXPECT_EQ(entry.GetCurrent(), nullptr);
    // Add returns the new index; an image with null data and size 0 still takes a slot, here index
    // 1.
    EXPECT_EQ(entry.Add(kBytes, 4), 0);
    EXPECT_EQ(entry.Add(nullptr, 0), 1);  // a match without an image
    EXPECT_EQ(entry.Add(kBytes, 2), 2);
    EXPECT_EQ(entry.SetCurSel(2), 2);
    // Indices 5 and -1 are out of range: they return -1 and keep the selection at 2, as the
    // GetCurrent check shows.
    EXPECT_EQ(entry.SetCurSel(5), -1);
    EXPECT_EQ(entry.SetCurSel(-1), -1);
    EXPECT_EQ(entry.GetCurrent(), entry.GetAt(2));
    EXPECT_EQ(entry.GetCurrent()->GetSize(), 2u);
    EXPECT_EQ(entry.GetAt(1)->GetSize(), 0u);
    EXPECT_EQ(entry.GetAt(3), nullptr);

    struct Case {
        mk_toc toc;
        int matches;
    };
    const Case cases[] = {
        {Toc({150, 20000, 40000}), 1},
        {Toc({150, 20000}), 0},                // shares the first offsets, fewer tracks
        {Toc({150, 20000, 40000, 60000}), 0},  // more tracks
        {Toc({150, 20001, 40000}), 0},
    };
    // A match needs the same track count and every offset equal, so a prefix, an extra track, or
    // one offset off by 1 (20001) each give 0.
    for (const auto& c : cases) EXPECT_EQ(entry.MatchesToc(&c.toc), c.matches);
    EXPECT_EQ(entry.MatchesToc(nullptr), 0);
}

TEST(ResultModel, DiscListLookups) {
    CDiscList list;
    auto a = std::make_unique<CDiscEntry>(Toc({150, 9000}));
    a->Add(kBytes, 4);
    auto b = std::make_unique<CDiscEntry>(Toc({150, 7000, 9000}));
    b->Add(nullptr, 0);
    b->Add(kBytes, 3);
    EXPECT_EQ(list.Add(std::move(a)), 0);
    EXPECT_EQ(list.Add(std::move(b)), 1);

    mk_toc second = Toc({150, 7000, 9000}), none = Toc({1});
    // The 9 only has to be overwritten: a hit sets the index (1), a miss sets -1, and a null index
    // pointer is accepted.
    int index = 9;
    EXPECT_NE(list.FindByToc(&second, &index), nullptr);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(list.FindByToc(&none, &index), nullptr);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(list.FindByToc(&none, nullptr), nullptr);

    EXPECT_EQ(list.CurrentImageAt(0)->GetSize(), 4u);
    // Before any selection, row 1 reports an image of size 0; SelectMatchByToc(&second, 1) then
    // switches it to the 3-byte image.
    EXPECT_EQ(list.CurrentImageAt(1)->GetSize(), 0u);
    EXPECT_EQ(list.SelectMatchByToc(&second, 1), 1);
    EXPECT_EQ(list.CurrentImageAt(1)->GetSize(), 3u);
    EXPECT_EQ(list.CurrentImageByToc(&second)->GetSize(), 3u);
    // An unknown TOC gives -1, and rows 2 and -1 lie outside the two rows, so both give nullptr.
    EXPECT_EQ(list.SelectMatchByToc(&none, 0), -1);
    EXPECT_EQ(list.CurrentImageAt(2), nullptr);
    EXPECT_EQ(list.CurrentImageAt(-1), nullptr);
}

// The worker appends 300 rows, each holding one byte equal to its row number, while this thread
// reads each row as soon as it is counted.
TEST(ResultModel, RowsReadWhileTheWorkerAppends) {
    CDiscList list;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (uint32_t i = 0; i < 300; ++i) {
            auto entry = std::make_unique<CDiscEntry>(Toc({150, 1000 + i}));
            uint8_t byte = uint8_t(i);
            entry->Add(&byte, 1);
            list.Add(std::move(entry));
        }
        done = true;
    });
    int seen = 0;
    // done is read before GetSize; once it is true all 300 Adds have happened, so the second test
    // still collects rows added since the last pass.
    while (!done || seen < list.GetSize()) {
        // A row that exists keeps its entry and image while later rows arrive.
        int rows = list.GetSize();
        for (; seen < rows; ++seen) {
            CByteBuffer* image = list.CurrentImageAt(seen);
            ASSERT_NE(image, nullptr);
            // Row i holds uint8_t(i), so rows 256 to 299 hold 0 to 43.
            EXPECT_EQ(image->GetData()[0], uint8_t(seen));
        }
    }
    worker.join();
    EXPECT_EQ(seen, 300);
}

TEST(ResultModel, ImageStoreKeepsTheFirstImageOfAnId) {
    CResourceImageList store;
    auto first = std::make_unique<uint8_t[]>(3);
    auto second = std::make_unique<uint8_t[]>(5);
    uint8_t* second_raw = second.get();
    // A new id returns 1 and the store takes the buffer, which leaves first empty.
    EXPECT_EQ(store.Add(147, std::move(first), 3), 1);
    EXPECT_EQ(first, nullptr);
    // A duplicate id returns 0 and leaves the buffer with the caller, so second can still be
    // stored under 146.
    EXPECT_EQ(store.Add(147, std::move(second), 5), 0);
    EXPECT_EQ(second.get(), second_raw);  // still the caller's
    EXPECT_EQ(store.Add(146, std::move(second), 5), 1);
    EXPECT_EQ(store.Find(147)->size, 3u);
    EXPECT_EQ(store.Find(146)->data.get(), second_raw);
    EXPECT_EQ(store.Find(1), nullptr);
    // FreeAll empties the store: the size drops to 0 and earlier ids are no longer found.
    store.FreeAll();
    EXPECT_EQ(store.GetSize(), 0);
    EXPECT_EQ(store.Find(147), nullptr);
}

}  // namespace
