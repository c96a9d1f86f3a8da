// A control's state: its text, check, items and selection, progress, picture and animation. Each
// is read and set on the user-interface thread and every change is reported to the backend's view.
#include <algorithm>

#include "app/ui/backend.h"
#include "app/ui/dialog.h"
#include "app/ui/ui_thread.h"
#include "kit/runtime/ascii_case.h"

namespace ui {

namespace {

bool IsList(ControlKind kind) {
    return kind == ControlKind::ListView || kind == ControlKind::ListBox || kind == ControlKind::ComboBox;
}

}  // namespace

// Enabled and visible start from the template's kDisabled and kHidden bits, and the rectangle is
// converted from dialog units to pixels, e.g. x = 10 gives 15.
Control::Control(Dialog& owner, const ControlTemplate& item)
    : owner_(owner), id_(item.id), kind_(item.kind), style_(item.style), text_(item.text) {
    enabled_ = !(item.style & kDisabled);
    visible_ = !(item.style & kHidden);
    rect_ = {DluToPixels(item.rect.x), DluToPixels(item.rect.y), DluToPixels(item.rect.width),
             DluToPixels(item.rect.height)};
}

// All view updates go through the owning dialog, which forwards them to the backend only after the
// dialog has been created; before that the change just stays in the members.
void Control::Notify(Change change) { owner_.Changed(this, change); }

std::string Control::Text() const {
    // Reads go through OnUi, so a call from a worker waits while the user-interface thread returns
    // a copy.
    return OnUi([&] { return text_; });
}

void Control::SetText(std::string_view text) { owner_.Store(this, text_, std::string(text), Change::Text); }

bool Control::IsEnabled() const {
    return OnUi([&] { return enabled_; });
}

// StoreChanged tells the view only when the value actually changes, unlike Store, which always
// reports.
void Control::Enable(bool enable) { owner_.StoreChanged(this, enabled_, enable, Change::State); }

bool Control::IsVisible() const {
    return OnUi([&] { return visible_; });
}

void Control::Show(bool show) { owner_.StoreChanged(this, visible_, show, Change::State); }

void Control::SetFocus() {
    OnUi([&] { owner_.SetFocusTo(this); });
}

Rect Control::WindowRect() const {
    return OnUi([&] { return rect_; });
}

void Control::Move(const Rect& rect) { owner_.Store(this, rect_, rect, Change::Geometry); }

void Control::SetClientSize(int width, int height) {
    OnUi([&] {
        // Negative sizes become 0, and x and y stay as they are.
        rect_.width = std::max(0, width);
        rect_.height = std::max(0, height);
        Notify(Change::Geometry);
    });
}

Font Control::GetFont() const {
    return OnUi([&] { return font_; });
}

void Control::SetFont(const Font& font) { owner_.Store(this, font_, font, Change::Look); }

std::optional<ColorRef> Control::TextColor() const {
    return OnUi([&] { return color_; });
}

void Control::SetTextColor(ColorRef color) { owner_.Store(this, color_, color, Change::Look); }

bool Control::HandCursor() const {
    return OnUi([&] { return hand_; });
}

void Control::SetHandCursor(bool hand) { owner_.Store(this, hand_, hand, Change::Look); }

void Control::Invalidate() {
    OnUi([&] { Notify(Change::Look); });
}

int Control::Check() const {
    return OnUi([&] { return check_; });
}

// Any nonzero value is stored as 1, e.g. SetCheck(2) reads back as 1.
void Control::SetCheck(int check) { owner_.Store(this, check_, check ? 1 : 0, Change::State); }

int Control::ItemCount() const {
    return OnUi([&] { return int(items_.size()); });
}

std::string Control::ItemText(int index) const {
    return OnUi([&] {
        if (index < 0 || index >= int(items_.size())) return std::string();
        return items_[size_t(index)].text;
    });
}

int Control::InsertItem(int index, std::string_view text) {
    return OnUi([&] {
        // Only list views, list boxes and combo boxes hold items; other kinds return -1 and change
        // nothing.
        if (!IsList(kind_)) return -1;
        if (index < 0 || index > int(items_.size())) index = int(items_.size());
        items_.insert(items_.begin() + index, Item{std::string(text), 0});
        // A selection at or after the insertion point moves up by one so that it keeps pointing at
        // the same item; -1 (none) is never shifted.
        if (cur_sel_ >= index) ++cur_sel_;
        Notify(Change::Items);
        return index;
    });
}

int Control::AddString(std::string_view text) {
    return OnUi([&] {
        if (!IsList(kind_)) return -1;
        int index = int(items_.size());
        if (style_ & kSorted) {
            // upper_bound puts the new text after existing ones that compare equal ignoring case,
            // e.g. adding "banana" to "apple", "Cherry" returns index 1.
            auto it =
                std::upper_bound(items_.begin(), items_.end(), text,
                                 [](std::string_view t, const Item& i) { return mk_ascii_iless(t, i.text); });
            index = int(it - items_.begin());
        }
        items_.insert(items_.begin() + index, Item{std::string(text), 0});
        if (cur_sel_ >= index) ++cur_sel_;
        Notify(Change::Items);
        return index;
    });
}

void Control::DeleteAllItems() {
    OnUi([&] {
        items_.clear();
        // Clearing the items also resets the selection to none and scrolls back to the top.
        cur_sel_ = -1;
        top_ = 0;
        Notify(Change::Items);
    });
}

int Control::CurSel() const {
    return OnUi([&] { return cur_sel_; });
}

int Control::SetCurSel(int index) {
    return OnUi([&] {
        // An out-of-range index, including -1, clears the selection and returns -1.
        if (index < 0 || index >= int(items_.size())) {
            cur_sel_ = -1;
            Notify(Change::Selection);
            return -1;
        }
        cur_sel_ = index;
        Notify(Change::Selection);
        return index;
    });
}

int Control::FindStringExact(int start, std::string_view text) const {
    return OnUi([&] {
        int n = int(items_.size());
        if (n == 0) return -1;
        // The search starts just after start and wraps around; an out-of-range start begins at 0.
        // With 3 items and start 1, it checks 2, 0, 1.
        int first = (start < 0 || start >= n) ? 0 : start + 1;
        for (int k = 0; k < n; ++k) {
            int i = (first + k) % n;
            if (mk_ascii_iequal(items_[size_t(i)].text, text)) return i;
        }
        return -1;
    });
}

unsigned Control::ItemState(int index) const {
    return OnUi([&] {
        if (index < 0 || index >= int(items_.size())) return 0u;
        return items_[size_t(index)].state;
    });
}

void Control::SetItemState(int index, unsigned state, unsigned mask) {
    // Runs on the user-interface thread; each changed item is reported as LVN_ITEMCHANGED, a deselected
    // one (single selection) before the newly selected.
    std::vector<ui::Notify> changes;
    OnUi([&] {
        if (kind_ != ControlKind::ListView || index < 0 || index >= int(items_.size())) return;
        auto apply = [&](int i, unsigned s, unsigned m) {
            Item& item = items_[size_t(i)];
            // Only the bits in the mask are replaced; an item whose state ends up the same records
            // no change.
            unsigned next = (item.state & ~m) | (s & m);
            if (next == item.state) return;
            changes.push_back({LVN_ITEMCHANGED, i, LVIF_STATE, item.state, next});
            item.state = next;
        };
        // Only selected and focused bits being set here are exclusive: other items lose them
        // first, so their changes come before the target's. Clearing a bit (state 0) touches no
        // other item.
        unsigned exclusive = state & mask & (LVIS_SELECTED | LVIS_FOCUSED);
        for (int i = 0; i < int(items_.size()); ++i)
            if (i != index && (items_[size_t(i)].state & exclusive)) apply(i, 0, exclusive);
        apply(index, state, mask);
        // cur_sel_ follows the selected bit of the target item. Notifications go to OnNotify only
        // after every state is updated and the view is told.
        if (items_[size_t(index)].state & LVIS_SELECTED) {
            cur_sel_ = index;
        } else if (cur_sel_ == index) {
            cur_sel_ = -1;
        }
        Notify(Change::Selection);
        for (const auto& n : changes) owner_.OnNotify(id_, n);
    });
}

void Control::EnsureVisible(int index) {
    OnUi([&] {
        if (index < 0 || index >= int(items_.size())) return;
        // "Visible" is kept as the top index, so the item becomes the first one shown.
        top_ = index;
        Notify(Change::Selection);
    });
}

int Control::TopVisible() const {
    return OnUi([&] { return top_; });
}

void Control::SetRange(int low, int high) {
    OnUi([&] {
        low_ = low;
        // A high below low collapses the range to low, and the position is pulled into it, e.g.
        // SetRange(10, 5) gives 10..10 with position 10.
        high_ = std::max(low, high);
        pos_ = std::clamp(pos_, low_, high_);
        Notify(Change::State);
    });
}

int Control::SetPos(int pos) {
    return OnUi([&] {
        int previous = pos_;
        pos_ = std::clamp(pos, low_, high_);
        Notify(Change::State);
        return previous;
    });
}

int Control::Pos() const {
    return OnUi([&] { return pos_; });
}

std::pair<int, int> Control::Range() const {
    return OnUi([&] { return std::pair<int, int>(low_, high_); });
}

void Control::SetStep(int step) {
    OnUi([&] { step_ = step; });
}

int Control::StepIt() {
    return OnUi([&] {
        int previous = pos_;
        // The sum is done in long before it is compared. With range 0..100, step 10 and position
        // 95, the next value 105 wraps to 0. A negative step below low stops at low.
        long next = long(pos_) + step_;
        // Past the end the bar starts over from the beginning.
        if (next > high_) next = low_;
        if (next < low_) next = low_;
        pos_ = int(next);
        Notify(Change::State);
        return previous;
    });
}

bool Control::SetImage(std::span<const uint8_t> bytes) {
    return OnUi([&] {
        // The old image is dropped first, so a failed decode leaves the control with no image.
        // Empty bytes count as success, since they mean "clear".
        image_.clear();
        image_size_.reset();
        bool ok = bytes.empty();
        // Without an installed backend, nothing can be decoded and non-empty bytes fail.
        if (!bytes.empty() && HasBackend()) {
            image_size_ = CurrentBackend().DecodeImage(bytes);
            if (image_size_) {
                image_.assign(bytes.begin(), bytes.end());
                ok = true;
                // Only a Picture control takes the decoded size as its own, reporting Geometry
                // before Image.
                if (kind_ == ControlKind::Picture) {
                    rect_.width = image_size_->width;
                    rect_.height = image_size_->height;
                    Notify(Change::Geometry);
                }
            }
        }
        Notify(Change::Image);
        return ok;
    });
}

bool Control::HasImage() const {
    return OnUi([&] { return !image_.empty(); });
}

std::optional<ImageSize> Control::PictureSize() const {
    return OnUi([&] { return image_size_; });
}

std::vector<uint8_t> Control::ImageBytes() const {
    return OnUi([&] { return image_; });
}

bool Control::OpenAnimation(std::span<const uint8_t> bytes) {
    return OnUi([&] {
        // Opening stops playback. Unlike SetImage, the control is never resized.
        playing_ = false;
        image_.clear();
        image_size_.reset();
        bool ok = bytes.empty();
        if (!bytes.empty() && HasBackend()) {
            image_size_ = CurrentBackend().DecodeImage(bytes);
            if (image_size_) {
                image_.assign(bytes.begin(), bytes.end());
                ok = true;
            }
        }
        Notify(Change::Image);
        return ok;
    });
}

bool Control::Play() {
    return OnUi([&] {
        // Play needs bytes that OpenAnimation has already stored.
        if (image_.empty()) return false;
        playing_ = true;
        Notify(Change::Image);
        return true;
    });
}

bool Control::IsPlaying() const {
    return OnUi([&] { return playing_; });
}

}  // namespace ui
