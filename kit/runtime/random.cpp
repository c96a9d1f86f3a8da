// Random pool: the system's source for real draws, the MD5 chain as the reproducible generator.
#include "kit/runtime/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kit/runtime/byteorder.h"
#include "kit/runtime/secret.h"

namespace {

// The generator state, kept within 31 bits by every store.
std::atomic<uint32_t> g_lcg{0};
std::atomic<bool> g_lcg_seeded{false};
std::atomic<bool> g_use_chain{false};
std::atomic<bool> g_fail_draws{false};

std::mutex g_pool_lock;
// The 16-byte pool; a first byte of 0 marks it as empty for the chain generator.
uint8_t g_pool[16] = {};

bool system_bytes(uint8_t* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        // getrandom may return fewer bytes than asked, or be interrupted; the loop asks again for
        // the rest and retries after EINTR.
        ssize_t got = getrandom(out + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

void seed_lcg_from_system() {
    uint32_t v = 0;
    // When the system source fails, a fixed value seeds the generator instead.
    if (!system_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v)) v = 0x2545F491u;
    g_lcg.store(v & 0x7FFFFFFFu);
    g_lcg_seeded.store(true);
}

}  // namespace

uint32_t mk_rand_next() {
    static std::once_flag seeded;
    // The flag check skips call_once once the generator is seeded. The inner check lets
    // mk_rand_use_chain or mk_rand_use_system, which store the flag themselves, win over the first
    // call.
    if (!g_lcg_seeded.load())
        std::call_once(seeded, [] {
            if (!g_lcg_seeded.load()) seed_lcg_from_system();
        });
    uint32_t old = g_lcg.load();
    uint32_t next;
    do {
        // The compare-and-swap retries with the current state, so concurrent callers each advance
        // it once: state 0 gives 12345, state 1 gives 1103527590.
        next = (1103515245u * old + 12345u) & 0x7FFFFFFFu;
    } while (!g_lcg.compare_exchange_weak(old, next));
    return next;
}

mk_error mk_rand_seed(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return MK_ERR_RAND_BAD_ARG;
    std::lock_guard<std::mutex> lock(g_pool_lock);
    // Mixed under the lock, so a concurrent chain draw never sees a partly written pool.
    mk_md5_sum().add(g_pool, sizeof g_pool).add(bytes, length).finish(g_pool);
    return MK_OK;
}

mk_error mk_rand_bytes(uint8_t* out, size_t count) {
    if (out == nullptr || count == 0) return MK_ERR_RAND_BAD_ARG;
    // The test hook takes effect before either source is used.
    if (g_fail_draws.load()) {
        std::memset(out, 0, count);
        return MK_ERR_RAND_IO;
    }
    if (!g_use_chain.load()) {
        // The system path never reads or changes the pool.
        if (system_bytes(out, count)) return MK_OK;
        std::memset(out, 0, count);
        return MK_ERR_RAND_IO;
    }
    std::unique_lock<std::mutex> lock(g_pool_lock);
    // Seeding the empty pool advances the shared generator, so the chain follows the state given
    // to mk_rand_use_chain.
    if (g_pool[0] == 0) {
        uint32_t v = mk_rand_next();
        uint8_t start[4];
        mk_store_be32(start, v);
        mk_md5_sum().add(g_pool, sizeof g_pool).add(start, sizeof start).finish(g_pool);
    }
    for (size_t done = 0; done < count;) {
        mk_secret<16> block;
        mk_md5_sum().add(g_pool, sizeof g_pool).finish(block.bytes);
        // For count 20, one block of 16 bytes and then one of 4. The pool becomes the MD5 of only
        // the bytes handed out, here the 4.
        size_t n = count - done < 16 ? count - done : 16;
        std::memcpy(out + done, block.bytes, n);
        mk_md5_sum().add(block.bytes, n).finish(g_pool);
        done += n;
    }
    return MK_OK;
}

void mk_rand_use_chain(uint32_t generator_state) {
    std::lock_guard<std::mutex> lock(g_pool_lock);
    // Zeroing the pool makes the next chain draw seed it from the new generator state.
    std::memset(g_pool, 0, sizeof g_pool);
    g_lcg.store(generator_state & 0x7FFFFFFFu);
    g_lcg_seeded.store(true);
    g_use_chain.store(true);
}

void mk_rand_use_system() {
    std::lock_guard<std::mutex> lock(g_pool_lock);
    // The pool is left as it was; the system path does not use it.
    g_use_chain.store(false);
    seed_lcg_from_system();
}

void mk_rand_fail_draws(bool fail) { g_fail_draws.store(fail); }
