// Database set open and revision check (see dbset.h).
#include "kit/localdb/dbset.h"

#include <cstring>
#include <string>
#include <vector>

#include "kit/localdb/dbheader.h"
#include "kit/localdb/dbmanager.h"
#include "kit/localdb/mkdb.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"

namespace {

// Block size for whole-file comparison in mk_db_files_equal; the sampled mode reads blocks of the
// same size.
constexpr uint32_t kBlock = 1024;

// A file counts as good only when it was examined, exists and its examination found no fault; a
// null info, a missing file or any status bit makes it not good.
bool good(const mk_db_file_info* f) { return f && f->exists && f->status == 0; }

char* dup_or_null(const char* s, bool set) { return set ? mk_str_dup(s) : nullptr; }

// Examines one file of a row into a freshly allocated info that the caller owns. When the folder
// is unset, the name is null or the joined path is rejected, the file is treated as absent: the
// info has exists and status zero, so good() is false, and only the row's checksum flag is
// recorded.
mk_error examine(uint32_t set_mode, bool checksum, const char* folder, const char* name, uint32_t row_flags,
                 uint32_t type, mk_db_file_info** out) {
    *out = nullptr;
    char full[MK_HOST_PATH_MAX + 1];
    if (!folder || !name || mk_db_full_name(folder, name, full) != MK_OK) {
        // No folder: the file is absent, nothing is looked up anywhere else.
        auto* f = static_cast<mk_db_file_info*>(mk_mem_calloc(sizeof(mk_db_file_info)));
        if (!f) return MK_ERR_DBS_NOMEM;
        f->checksum_row = (row_flags & MK_DB_ROW_CHECKSUM) ? 1 : 0;
        *out = f;
        return MK_OK;
    }
    // The version-5 answer of the examination is not needed by the set, so it is taken into a
    // local and dropped.
    uint8_t v5 = 0;
    return mk_db_open_file_recover(set_mode, checksum ? 1 : 0, full, row_flags, type, out, &v5);
}

// Collects records while the descriptors are walked. expected is the count from count_records and
// caps how many records may be added.
struct Builder {
    mk_db_set* set;
    std::vector<mk_db_set_file_record> records;
    uint32_t expected = 0;
};

// Whether the mode asks for a byte comparison of this row's update and backup. An MKDB row needs
// MK_DBS_COMPARE_MKDB or MK_DBS_SAMPLE, a plain row MK_DBS_COMPARE_PLAIN or MK_DBS_SAMPLE.
bool compare_contents(uint32_t mode, uint32_t flags) {
    if (flags & MK_DB_ROW_MKDB) return mode & (MK_DBS_COMPARE_MKDB | MK_DBS_SAMPLE);
    return mode & (MK_DBS_COMPARE_PLAIN | MK_DBS_SAMPLE);
}

// Builds one record from a core row and its optional update partner, examining core, update and
// backup files and setting status bits for how update and backup disagree. The record is pushed
// only on success; on error the infos examined so far are freed here.
mk_error build_record(Builder& b, const mk_db_descriptor& d, const mk_db_file_desc& core,
                      const mk_db_file_desc* update) {
    // More records than count_records foresaw means the table or the list hooks changed between
    // counting and building.
    if (b.records.size() >= b.expected) return MK_ERR_DBS_MISSING;
    const uint32_t mode = b.set->mode;
    mk_db_set_file_record r{};
    r.state = MK_DBR_STATE_IN_ORDER;
    const bool mkdb = (core.flags & MK_DB_ROW_MKDB) != 0;
    // The core checksum is verified only when the row carries MK_DB_ROW_CHECKSUM and the mode asks
    // for core verification of that row's kind, MKDB or plain.
    const bool core_sum = (core.flags & MK_DB_ROW_CHECKSUM) &&
                          (mkdb ? (mode & MK_DBS_VERIFY_CORE_MKDB) : (mode & MK_DBS_VERIFY_CORE_PLAIN));
    mk_error e = examine(mode, core_sum, d.path1_set ? d.path1 : nullptr, core.name, core.flags,
                         core.header_type, &r.core);
    if (e != MK_OK) return e;
    if (!good(r.core)) r.status |= MK_DBR_CORE_BAD;
    // Update and backup files are examined only for a real partner row, a good core and a set
    // update folder; otherwise the record has no update info, which later marks a kind without
    // update files.
    if (update && update->file_number && good(r.core) && d.path2_set) {
        e = examine(mode, mode & MK_DBS_VERIFY_UPDATES, d.path2, update->name, update->flags,
                    update->header_type, &r.update);
        // The backup is skipped when backups are turned off, the backup folder is unset or the row
        // has no backup name, leaving r.backup null.
        if (e == MK_OK && !d.backups_off && d.path3_set && update->backup_name) {
            e = examine(mode, mode & MK_DBS_VERIFY_BACKUPS, d.path3, update->backup_name, update->flags,
                        update->header_type, &r.backup);
        }
        if (e != MK_OK) {
            mk_db_file_info_free(&r.core);
            mk_db_file_info_free(&r.update);
            mk_db_file_info_free(&r.backup);
            return e;
        }
        // One good update file anywhere is enough for check_records to run the revision and
        // placement steps.
        if (good(r.update)) b.set->update_file = 1;
        // Revision comparison: differing ids, more or fewer entries, or the same count with a
        // different entry set each set their own bit, so several may be set together.
        if (good(r.update) && good(r.backup)) {
            const mk_offset_set* u = r.update->offsets;
            const mk_offset_set* k = r.backup->offsets;
            if (u && k) {
                if (u->id != k->id) r.status |= MK_DBR_REVISION_ID;
                if (u->count > k->count) r.status |= MK_DBR_MORE_ENTRIES;
                if (u->count < k->count) r.status |= MK_DBR_FEWER_ENTRIES;
                uint8_t eq = 0;
                mk_offset_set_equal(u, k, &eq);
                if (u->count == k->count && !eq) r.status |= MK_DBR_OTHER_ENTRIES;
            }
            const bool both_verified = r.update->verified && r.backup->verified;
            // Contents are compared only when the offsets found no difference (a bad core alone
            // does not block it) and the two checksums were not both verified. For example mode
            // MK_DBS_SAMPLE without MK_DBS_COMPARE_MKDB on an MKDB row gives full false, so only
            // sampled blocks are compared.
            if ((r.status == 0 || r.status == MK_DBR_CORE_BAD) && !both_verified) {
                if (compare_contents(mode, update->flags)) {
                    const bool full = (update->flags & MK_DB_ROW_MKDB) ? (mode & MK_DBS_COMPARE_MKDB)
                                                                       : (mode & MK_DBS_COMPARE_PLAIN);
                    uint8_t eq = 0;
                    e = mk_db_files_equal(r.update->name, r.backup->name, full ? 0 : 1, &eq);
                    if (e != MK_OK || !eq) r.status |= MK_DBR_CONTENT;
                }
            } else if (both_verified && r.update->checksum != r.backup->checksum) {
                r.status |= MK_DBR_CONTENT;
            }
        } else if (good(r.update) && r.backup) {
            r.status |= MK_DBR_BACKUP_MISSING;
        } else if (!good(r.update) && good(r.backup)) {
            r.status |= MK_DBR_UPDATE_MISSING;
        }
    }
    b.records.push_back(r);
    return MK_OK;
}

// Adds the records of one descriptor. Ordinary kinds pair core rows with update rows by position;
// once the update rows end (file number 0), the remaining core rows get no partner.
mk_error build_descriptor(Builder& b, mk_db_descriptor& d) {
    mk_db_file_desc* core = nullptr;
    mk_db_file_desc* update = nullptr;
    mk_db_kind_files(&d, &core);
    mk_db_kind_update_files(&d, &update);
    if (!core || !core->file_number) return MK_ERR_DBM_NO_CORE_ROWS;
    if (d.kind != MK_DB_KIND_LISTS) {
        const mk_db_file_desc* u = update;
        for (const mk_db_file_desc* c = core; c->file_number; ++c) {
            // A row with file number 0 ends the update rows, so it is passed on as no partner.
            const mk_db_file_desc* partner = u && u->file_number ? u : nullptr;
            mk_error e = build_record(b, d, *c, partner);
            if (e != MK_OK) return e;
            if (partner) ++u;
        }
        return MK_OK;
    }
    // The lists kind: one record per list database, its rows renamed in turn.
    const mk_db_list_hooks* hooks = nullptr;
    mk_error e = mk_db_list_hooks_get(&hooks);
    if (e != MK_OK) return e;
    // The current core name is saved up to its first '.', so the descriptor's rows can be renamed
    // back after the loop; an empty base means nothing is restored.
    const std::string before = core->name ? core->name : "";
    const std::string before_base = before.substr(0, before.find('.'));
    uint32_t sets = 0, lists = 0;
    e = hooks->count_sets(&sets);
    if (e == MK_OK) e = hooks->count_lists(&lists);
    for (uint32_t s = 0; e == MK_OK && s < sets; ++s) {
        for (uint32_t l = 0; e == MK_OK && l < lists; ++l) {
            const char* set_name = nullptr;
            const char* list_name = nullptr;
            e = hooks->set_name(s, &set_name);
            if (e == MK_OK) e = hooks->list_name(l, &list_name);
            // 21 characters plus the terminator, the length limit that mk_list_db_base_name keeps.
            char base[22];
            if (e == MK_OK) e = mk_list_db_base_name(base, list_name, set_name);
            if (list_name) hooks->free_list_name(list_name);
            if (set_name) hooks->free_set_name(set_name);
            // Renames the descriptor's rows for this list database, then the rows are fetched
            // again because the renaming may have changed them.
            if (e == MK_OK) e = mk_list_db_names(&d, base);
            if (e == MK_OK) {
                mk_db_kind_files(&d, &core);
                mk_db_kind_update_files(&d, &update);
                e = build_record(b, d, *core, update && update->file_number ? update : nullptr);
            }
        }
    }
    // The rows are renamed back even after an error, but an earlier error takes precedence over
    // the result of this renaming.
    if (!before_base.empty()) {
        mk_error r = mk_list_db_names(&d, before_base.c_str());
        if (e == MK_OK) e = r;
    }
    return e;
}

// Counts the records mk_db_set_open will build: one per core row of each enabled kind, or sets ×
// lists for the lists kind. The first enabled descriptor also supplies the set's three folder
// copies, null for an unset folder.
mk_error count_records(mk_db_set* set, uint32_t* count) {
    *count = 0;
    bool first = true;
    for (mk_db_descriptor* d = mk_db_descriptor_table(); d->kind; ++d) {
        if (!d->enabled) continue;
        if (first) {
            first = false;
            set->path1 = dup_or_null(d->path1, d->path1_set);
            set->path2 = dup_or_null(d->path2, d->path2_set);
            set->path3 = dup_or_null(d->path3, d->path3_set);
        }
        if (d->kind == MK_DB_KIND_LISTS) {
            const mk_db_list_hooks* hooks = nullptr;
            mk_error e = mk_db_list_hooks_get(&hooks);
            if (e != MK_OK) return e;
            // All six hooks are required since build_descriptor calls each of them without
            // checking.
            if (!hooks->count_sets || !hooks->count_lists || !hooks->set_name || !hooks->list_name ||
                !hooks->free_set_name || !hooks->free_list_name)
                return MK_ERR_DBM_NO_LIST_HOOKS;
            uint32_t sets = 0, lists = 0;
            e = hooks->count_sets(&sets);
            if (e == MK_OK) e = hooks->count_lists(&lists);
            if (e != MK_OK) return e;
            // Zero sets or lists, or more than 65535 list databases, is refused before any record
            // is built. For example 300 sets × 300 lists = 90000 is refused.
            if (sets == 0 || lists == 0 || static_cast<uint64_t>(sets) * lists > 0xFFFFu)
                return MK_ERR_DBM_LIST_MODE;
            *count += sets * lists;
            continue;
        }
        mk_db_file_desc* core = nullptr;
        mk_db_kind_files(d, &core);
        // A null row pointer counts as no core rows.
        for (const mk_db_file_desc* c = core; c && c->file_number; ++c) ++*count;
    }
    return MK_OK;
}

// A record whose backup or update file is to be copied from the other.
bool needs_work(const mk_db_set_file_record& r) {
    return r.state == MK_DBR_STATE_REFRESH_BACKUP || r.state == MK_DBR_STATE_RESTORE_UPDATE;
}

// Every record needs its core examination; a faulty core, or with revisions a core whose level
// differs from the first, puts the set in the faulty state.
mk_error check_cores(mk_db_set* set) {
    for (uint32_t i = 0; i < set->count; ++i) {
        mk_db_set_file_record& r = set->records[i];
        // A record without core info cannot be judged, so the whole set fails.
        if (!r.core) return MK_ERR_DBS_MISSING;
        if ((r.status & MK_DBR_CORE_BAD) || r.core->status != 0) {
            r.state = MK_DBR_STATE_FAULTY;
            set->state = MK_DBS_STATE_FAULTY;
            set->pending |= MK_DBS_PENDING_WORK;
        }
    }
    // Only in revision mode are the core levels compared, against the first core that has offsets;
    // cores without offsets are skipped.
    if ((set->mode & MK_DBS_REVISIONS) == 0) return MK_OK;
    const mk_offset_set* first = nullptr;
    for (uint32_t i = 0; i < set->count; ++i) {
        const mk_offset_set* o = set->records[i].core->offsets;
        if (!o) continue;
        if (!first) {
            first = o;
        } else if (o->id != first->id) {
            set->state = MK_DBS_STATE_FAULTY;
            set->pending |= MK_DBS_PENDING_LEVELS;
        }
    }
    return MK_OK;
}

// The revision all records agree on, sought over their update files and backups; null, with the
// set in the no-revision state, when there is none.
mk_error find_agreed_revision(mk_db_set* set, const mk_offset_set** out) {
    const mk_offset_set* agreed = nullptr;
    // The loop ends as soon as the set leaves the consistent state, so only the first disagreement
    // is recorded.
    for (uint32_t i = 0; i < set->count && set->state == MK_DBS_STATE_CONSISTENT; ++i) {
        mk_db_set_file_record& r = set->records[i];
        const mk_offset_set* u = r.update ? r.update->offsets : nullptr;
        const mk_offset_set* k = r.backup ? r.backup->offsets : nullptr;
        if (!r.update) {
            if (r.core && good(r.core)) continue;  // a kind without update files
            return MK_ERR_DBS_MISSING;
        }
        // The first record with an update file fixes the candidate: its update's offsets, else its
        // backup's. If it has neither, no revision can be agreed on.
        if (!agreed) {
            agreed = u ? u : k;
            if (!agreed) {
                set->state = MK_DBS_STATE_NO_REVISION;
                set->pending |= MK_DBS_PENDING_WORK;
            }
            continue;
        }
        // A later record agrees when either its update or its backup has the same entry set as the
        // candidate.
        uint8_t eu = 0, ek = 0;
        if (u) mk_offset_set_equal(u, agreed, &eu);
        if (k) mk_offset_set_equal(k, agreed, &ek);
        if (!eu && !ek) {
            set->state = MK_DBS_STATE_NO_REVISION;
            set->pending |= MK_DBS_PENDING_WORK;
        }
    }
    *out = set->state == MK_DBS_STATE_CONSISTENT ? agreed : nullptr;
    return MK_OK;
}

// Places each record by the agreed revision: in order when its update file and backup carry it,
// else the one that carries it (or is good) is copied over the other.
mk_error place_by_revision(mk_db_set* set, const mk_offset_set* agreed) {
    for (uint32_t i = 0; i < set->count; ++i) {
        mk_db_set_file_record& r = set->records[i];
        if (!r.update) continue;
        uint8_t eu = 0, ek = 0;
        if (r.update->offsets) mk_offset_set_equal(r.update->offsets, agreed, &eu);
        if (r.backup && r.backup->offsets) mk_offset_set_equal(r.backup->offsets, agreed, &ek);
        // The update is kept when it carries the agreed revision and is good; the backup is then
        // in order only if it too carries it and is good, else it is refreshed from the update.
        if (eu && good(r.update)) {
            r.state = (ek && good(r.backup)) ? MK_DBR_STATE_IN_ORDER : MK_DBR_STATE_REFRESH_BACKUP;
            r.revision = r.update->offsets;
        } else if (ek || good(r.backup)) {
            r.state = MK_DBR_STATE_RESTORE_UPDATE;
            r.revision = r.backup ? r.backup->offsets : nullptr;
        } else {
            return MK_ERR_DBS_MISSING;
        }
        if (needs_work(r)) set->pending |= MK_DBS_PENDING_WORK;
    }
    return MK_OK;
}

// Without revisions each record is placed by its files alone.
void place_by_files(mk_db_set* set) {
    for (uint32_t i = 0; i < set->count; ++i) {
        mk_db_set_file_record& r = set->records[i];
        if (!r.update) continue;  // a kind without update files whose core is good stays in order
        // A good update with a faulty backup refreshes the backup; with an absent backup (null)
        // the record stays in order.
        if (good(r.update)) {
            if (r.backup && !good(r.backup)) r.state = MK_DBR_STATE_REFRESH_BACKUP;
        } else if (!r.backup || !good(r.backup)) {
            set->state = MK_DBS_STATE_NO_REVISION;
        } else {
            r.state = MK_DBR_STATE_RESTORE_UPDATE;
        }
        if (needs_work(r)) set->pending |= MK_DBS_PENDING_WORK;
    }
    if (set->state == MK_DBS_STATE_NO_REVISION) set->pending |= MK_DBS_PENDING_WORK;
}

// The set's final state from differing contents and the records' work.
void settle_state(mk_db_set* set) {
    // Differing contents in any record demand work, and a consistent set becomes "updates differ".
    bool content = false;
    for (uint32_t i = 0; i < set->count; ++i) content = content || (set->records[i].status & MK_DBR_CONTENT);
    if (content) {
        set->pending |= MK_DBS_PENDING_WORK;
        if (set->state == MK_DBS_STATE_CONSISTENT) set->state = MK_DBS_STATE_UPDATES_DIFFER;
    }
    bool work = false;
    for (uint32_t i = 0; i < set->count; ++i) work = work || needs_work(set->records[i]);
    // In these two states no single revision can be trusted, so every record is reset to the
    // no-revision state; only NO_REVISION is then turned into WORK_PENDING.
    if (set->state == MK_DBS_STATE_NO_REVISION || set->state == MK_DBS_STATE_UPDATES_DIFFER) {
        for (uint32_t i = 0; i < set->count; ++i) set->records[i].state = MK_DBR_STATE_NO_REVISION;
        if (set->state == MK_DBS_STATE_NO_REVISION) set->state = MK_DBS_STATE_WORK_PENDING;
    } else if (set->state == MK_DBS_STATE_CONSISTENT && work) {
        set->state = MK_DBS_STATE_WORK_PENDING;
    }
}

// A copy of the agreed revision, its kept entries included, into the set.
mk_error keep_revision(mk_db_set* set, const mk_offset_set* agreed) {
    // mk_offset_set_copy copies only id and name, so the entries, count and kept fields are filled
    // here. If the entries cannot be allocated, the partial copy stays in set->agreed for
    // mk_db_set_close to free.
    mk_error e = mk_offset_set_copy(agreed, &set->agreed);
    if (e != MK_OK) return e;
    if (agreed->kept) {
        set->agreed->entries = static_cast<uint32_t*>(mk_mem_alloc(4 * agreed->kept));
        if (!set->agreed->entries) return MK_ERR_DBS_NOMEM;
        std::memcpy(set->agreed->entries, agreed->entries, 4 * agreed->kept);
    }
    set->agreed->count = agreed->count;
    set->agreed->kept = agreed->kept;
    return MK_OK;
}

// Decides record and set states in order: cores first, then revision or file placement, then the
// final state. Later steps run only while the set is still consistent and some update file is
// good.
mk_error check_records(mk_db_set* set) {
    mk_error e = check_cores(set);
    // A faulty core or a set without any good update file ends the checks here, with no revision
    // kept.
    if (e != MK_OK || set->state != MK_DBS_STATE_CONSISTENT || !set->update_file) return e;
    const mk_offset_set* agreed = nullptr;
    if (set->mode & MK_DBS_REVISIONS) {
        if ((e = find_agreed_revision(set, &agreed)) != MK_OK) return e;
        if (agreed && (e = place_by_revision(set, agreed)) != MK_OK) return e;
    } else {
        place_by_files(set);
    }
    settle_state(set);
    // The revision is kept only when the files need no work.
    if (!agreed || set->pending != 0) return MK_OK;
    return keep_revision(set, agreed);
}

}  // namespace

// Takes the header's level, entry count and at most MK_DB_HEADER_TABLE table entries into a new
// offset set owned by the caller; count may exceed kept.
mk_error mk_offset_set_fill(const mk_db_file_header* h, mk_offset_set** out) {
    if (!h || !out) return MK_ERR_DBS_BAD_ARG;
    *out = nullptr;
    auto* o = static_cast<mk_offset_set*>(mk_mem_calloc(sizeof(mk_offset_set)));
    if (!o) return MK_ERR_DBS_NOMEM;
    o->id = h->level;
    o->count = h->count;
    // kept is the entry count capped at the header table size; with count 0 no entries are
    // allocated.
    o->kept = h->count < MK_DB_HEADER_TABLE ? h->count : MK_DB_HEADER_TABLE;
    if (o->kept) {
        o->entries = static_cast<uint32_t*>(mk_mem_alloc(4 * o->kept));
        if (!o->entries) {
            mk_mem_free(o);
            return MK_ERR_DBS_NOMEM;
        }
        std::memcpy(o->entries, h->table, 4 * o->kept);
    }
    *out = o;
    return MK_OK;
}

// Copies only id and name into a new zeroed set; entries, count and kept stay zero, and callers
// that need them fill them in afterwards.
mk_error mk_offset_set_copy(const mk_offset_set* from, mk_offset_set** out) {
    if (!from || !out) return MK_ERR_DBS_BAD_ARG;
    *out = static_cast<mk_offset_set*>(mk_mem_calloc(sizeof(mk_offset_set)));
    if (!*out) return MK_ERR_DBS_NOMEM;
    (*out)->id = from->id;
    std::memcpy((*out)->name, from->name, sizeof from->name);
    return MK_OK;
}

// Equal means same count and kept, no repeated entry in either kept table, and every entry of a
// found in b. The order does not matter, so {3,7} equals {7,3}, and the id is not compared.
mk_error mk_offset_set_equal(const mk_offset_set* a, const mk_offset_set* b, uint8_t* equal) {
    if (!a || !b || !equal) return MK_ERR_DBS_BAD_ARG;
    *equal = 0;
    // A difference in sizes is an answer (not equal), not an error.
    if (a->kept != b->kept || a->count != b->count) return MK_OK;
    auto has = [](const mk_offset_set* s, uint32_t v) {
        for (uint32_t i = 0; i < s->kept; ++i)
            if (s->entries[i] == v) return true;
        return false;
    };
    // With duplicates, the membership test below could report equal for different tables, such as
    // {3,3} and {3,7}, so a repeated entry makes the sets unequal.
    for (const mk_offset_set* s : {a, b}) {
        for (uint32_t i = 0; i < s->kept; ++i)
            for (uint32_t j = i + 1; j < s->kept; ++j)
                if (s->entries[i] == s->entries[j]) return MK_OK;
    }
    for (uint32_t i = 0; i < a->kept; ++i)
        if (!has(b, a->entries[i])) return MK_OK;
    *equal = 1;
    return MK_OK;
}

void mk_offset_set_free(mk_offset_set** set) {
    if (!set || !*set) return;
    mk_mem_free((*set)->entries);
    mk_mem_free(*set);
    *set = nullptr;
}

// Frees the name, the offsets and the info, and clears the caller's pointer, so a repeated call is
// harmless.
void mk_db_file_info_free(mk_db_file_info** info) {
    if (!info || !*info) return;
    mk_mem_free((*info)->name);
    mk_offset_set_free(&(*info)->offsets);
    mk_mem_free(*info);
    *info = nullptr;
}

// Examines one file into a new info: existence, then for header rows the header checks, an
// optional checksum check and in revision mode the offsets. Faults go into f->status rather than
// the return code; only allocation or offset filling failures return an error, and then the info
// is freed and *out is null.
mk_error mk_db_open_file_recover(uint32_t set_mode, uint8_t checksum, const char* file_name,
                                 uint32_t row_flags, uint32_t expected_type, mk_db_file_info** out,
                                 uint8_t* version5) {
    if (!file_name || !out) return MK_ERR_DBS_BAD_ARG;
    *out = nullptr;
    if (version5) *version5 = 0;
    auto* f = static_cast<mk_db_file_info*>(mk_mem_calloc(sizeof(mk_db_file_info)));
    if (!f) return MK_ERR_DBS_NOMEM;
    f->name = mk_str_dup(file_name);
    if (!f->name) {
        mk_mem_free(f);
        return MK_ERR_DBS_NOMEM;
    }
    f->checksum_row = (row_flags & MK_DB_ROW_CHECKSUM) ? 1 : 0;
    f->exists = mk_fs_exists(file_name) ? 1 : 0;
    *out = f;
    // A missing file or a row without header leaves the info with exists only; no status bit is
    // set.
    if (!f->exists || !(row_flags & MK_DB_ROW_HEADER)) return MK_OK;

    mk_db_file_header* h = nullptr;
    mk_db* db = nullptr;
    mk_host_handle file = MK_HOST_NO_HANDLE;
    const bool mkdb = (row_flags & MK_DB_ROW_MKDB) != 0;
    // MKDB rows read the header through the database record, plain rows from the file itself;
    // either failure sets a status and leaves h null.
    if (mkdb) {
        if (mk_db_open(&db, file_name, MK_DB_READ, mk_db_conversion_options()) != MK_OK)
            f->status = MK_DBX_UNREADABLE;
        else if (mk_db_header_parse_record(db, &h) != MK_OK)
            f->status = MK_DBX_NO_HEADER;
    } else {
        file = mk_fs_open(file_name, MK_FS_READ);
        if (file == MK_HOST_NO_HANDLE)
            f->status = MK_DBX_UNREADABLE;
        else if (mk_db_header_read_file(file, &h) != MK_OK)
            f->status = MK_DBX_NO_HEADER;
    }
    mk_error e = MK_OK;
    if (h) {
        uint32_t flags = 0;
        // The checker's flags are mapped to status bits; a bad byte order sets two bits, and any
        // flag above the low four marks a header fault.
        mk_db_header_check(h, expected_type, &flags);
        if (flags & MK_DB_HDR_BAD_MAGIC) f->status |= MK_DBX_BAD_MAGIC;
        if (flags & MK_DB_HDR_BAD_VERSION) f->status |= MK_DBX_BAD_VERSION;
        if (flags & MK_DB_HDR_BAD_ORDER) f->status |= MK_DBX_BYTE_ORDER | MK_DBX_ORDER_FLAG;
        if (flags & MK_DB_HDR_BAD_TYPE) f->status |= MK_DBX_WRONG_TYPE;
        if (flags & ~0x0Fu) f->status |= MK_DBX_HEADER_FAULT;
        // Checksum, version and offsets are taken only from a header with a good magic and version
        // and no other fault; byte order and type faults do not block them.
        if (!(f->status & (MK_DBX_BAD_MAGIC | MK_DBX_BAD_VERSION | MK_DBX_HEADER_FAULT))) {
            f->checksum = h->checksum;
            if (version5) *version5 = h->version == 5 ? 1 : 0;
            if (checksum) {
                uint8_t ok = 0;
                uint32_t sum = 0;
                if (mkdb) {
                    e = mk_db_checksum_verify_mkdb(db, file_name, &ok);
                } else {
                    e = mk_db_checksum_file(file, &sum, 0);
                    ok = sum == h->checksum;
                }
                // A failing checksum read marks the file unreadable but is not an error of the
                // examination; only a completed check sets verified.
                if (e != MK_OK) {
                    f->status |= MK_DBX_UNREADABLE;
                    e = MK_OK;
                } else {
                    f->verified = 1;
                    if (!ok) f->status |= MK_DBX_CHECKSUM;
                }
            }
            // An error from filling the offsets is the only checksum-independent error returned,
            // and it discards the whole info below.
            if (set_mode & MK_DBS_REVISIONS) e = mk_offset_set_fill(h, &f->offsets);
        }
    }
    mk_db_header_free(&h);
    if (db) mk_db_close(&db);
    if (file != MK_HOST_NO_HANDLE) mk_fs_close(file);
    // On error the info is freed and *out becomes null, so the caller never sees a half-filled
    // info.
    if (e != MK_OK) mk_db_file_info_free(out);
    return e;
}

// Compares two files block by block. With sampling and at least 5121 bytes only five blocks are
// read; otherwise every block. *equal is written only when no error occurred.
mk_error mk_db_files_equal(const char* a, const char* b, uint8_t sampling, uint8_t* equal) {
    if (!a || !b || !equal) return MK_ERR_DBS_BAD_ARG;
    *equal = 0;
    mk_host_handle fa = mk_fs_open(a, MK_FS_READ);
    if (fa == MK_HOST_NO_HANDLE) return mk_fs_last_error();
    mk_host_handle fb = mk_fs_open(b, MK_FS_READ);
    if (fb == MK_HOST_NO_HANDLE) {
        mk_error e = mk_fs_last_error();
        mk_fs_close(fa);
        return e;
    }
    mk_error e = MK_OK;
    const int32_t sa = mk_fs_size(fa), sb = mk_fs_size(fb);
    if (sa < 0 || sb < 0) e = mk_fs_last_error();
    bool same = e == MK_OK && sa == sb;
    const uint32_t size = sa < 0 ? 0 : static_cast<uint32_t>(sa);
    std::vector<uint32_t> blocks;
    // Sampling starts at 0 and 512 bytes before each quarter mark. For 8000 bytes, q = 2000 and
    // the blocks start at 0, 1488, 3488, 5488 and 7488.
    if (same && sampling && size >= 5121) {
        const uint32_t q = size / 4;
        blocks = {0, q - 512, 2 * q - 512, 3 * q - 512, 4 * q - 512};
    } else if (same) {
        for (uint32_t at = 0; at < size; at += kBlock) blocks.push_back(at);
    }
    uint8_t x[kBlock], y[kBlock];
    for (size_t i = 0; same && i < blocks.size(); ++i) {
        const uint32_t at = blocks[i];
        // The last block may be short: in the 8000-byte example the block at 7488 reads only 512
        // bytes.
        const uint32_t want = size - at < kBlock ? size - at : kBlock;
        const int32_t ga = mk_fs_read_at(fa, at, x, want), gb = mk_fs_read_at(fb, at, y, want);
        // A short read with no host error is still reported, as MK_ERR_DBS_MISSING.
        if (ga != static_cast<int32_t>(want) || gb != static_cast<int32_t>(want)) {
            e = mk_fs_last_error();
            if (e == MK_OK) e = MK_ERR_DBS_MISSING;
            same = false;
        } else {
            same = std::memcmp(x, y, want) == 0;
        }
    }
    mk_fs_close(fa);
    mk_fs_close(fb);
    if (e == MK_OK) *equal = same ? 1 : 0;
    return e;
}

// Needs a started manager. Counts and builds all records, checks them, and hands the set to the
// caller, who frees it with mk_db_set_close; on any error the set is freed here and *out stays
// null.
mk_error mk_db_set_open(uint32_t mode, mk_db_set** out) {
    if (mk_db_manager_state() != MK_ERR_DBM_STARTED) return MK_ERR_DBS_NOT_STARTED;
    if (!out) return MK_ERR_DBS_BAD_ARG;
    *out = nullptr;
    auto* set = static_cast<mk_db_set*>(mk_mem_calloc(sizeof(mk_db_set)));
    if (!set) return MK_ERR_DBS_NOMEM;
    set->state = MK_DBS_STATE_CONSISTENT;
    // MK_DBS_DEFAULT takes the set mode from the manager's settings.
    set->mode = mode == MK_DBS_DEFAULT ? mk_db_manager_get_settings()->set_mode : mode;
    uint32_t count = 0;
    mk_error e = count_records(set, &count);
    Builder b{set, {}, count};
    for (mk_db_descriptor* d = mk_db_descriptor_table(); e == MK_OK && d->kind; ++d)
        if (d->enabled) e = build_descriptor(b, *d);
    // Records built before an error are still moved into the set, so that mk_db_set_close frees
    // their infos.
    if (e == MK_OK || !b.records.empty()) {
        set->records = static_cast<mk_db_set_file_record*>(
            mk_mem_calloc(sizeof(mk_db_set_file_record) * (b.records.empty() ? 1 : b.records.size())));
        if (!set->records) {
            for (auto& r : b.records) {
                mk_db_file_info_free(&r.core);
                mk_db_file_info_free(&r.update);
                mk_db_file_info_free(&r.backup);
            }
            if (e == MK_OK) e = MK_ERR_DBS_NOMEM;
        } else {
            std::memcpy(static_cast<void*>(set->records), b.records.data(),
                        sizeof(mk_db_set_file_record) * b.records.size());
            set->count = static_cast<uint32_t>(b.records.size());
        }
    }
    // The checks run only when every record was built.
    if (e == MK_OK) e = check_records(set);
    if (e != MK_OK) {
        mk_db_set_close(&set);
        return e;
    }
    // In revision mode a set that needs no work always gets an agreed revision; when none was
    // kept, an empty one stands for it.
    if ((set->mode & MK_DBS_REVISIONS) && set->pending == 0 && !set->agreed) {
        set->agreed = static_cast<mk_offset_set*>(mk_mem_calloc(sizeof(mk_offset_set)));
        if (!set->agreed) {
            mk_db_set_close(&set);
            return MK_ERR_DBS_NOMEM;
        }
    }
    *out = set;
    return MK_OK;
}

// Frees the folders, the agreed revision, every record's infos and the set, then clears the
// caller's pointer.
void mk_db_set_close(mk_db_set** set) {
    if (!set || !*set) return;
    mk_db_set* s = *set;
    mk_mem_free(s->path1);
    mk_mem_free(s->path2);
    mk_mem_free(s->path3);
    mk_offset_set_free(&s->agreed);
    for (uint32_t i = 0; i < s->count; ++i) {
        mk_db_file_info_free(&s->records[i].core);
        mk_db_file_info_free(&s->records[i].update);
        mk_db_file_info_free(&s->records[i].backup);
    }
    mk_mem_free(s->records);
    mk_mem_free(s);
    *set = nullptr;
}
