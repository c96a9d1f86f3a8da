// Dialogs and controls: the state of every control, the routing of the user's input to the handlers,
// and the hand-over of calls from other threads to the user-interface thread.
#include "app/ui/dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "app/ui/backend.h"
#include "kit/runtime/ascii_case.h"

namespace ui {

namespace {

bool IsList(ControlKind kind) {
    return kind == ControlKind::ListView || kind == ControlKind::ListBox || kind == ControlKind::ComboBox;
}

}  // namespace

template <class F>
auto Dialog::OnUi(F&& f) const {
    using R = std::invoke_result_t<F>;
    if (!HasBackend() || IsUiThread()) return f();
    if constexpr (std::is_void_v<R>) {
        Invoke(f);
    } else {
        std::optional<R> r;
        Invoke([&] { r.emplace(f()); });
        return std::move(*r);
    }
}

template <class F>
auto Control::OnUi(F&& f) const {
    return owner_.OnUi(std::forward<F>(f));
}

template <class T, class V>
void Dialog::Store(Control* control, T& member, V&& value, Change change) {
    OnUi([&] {
        member = std::forward<V>(value);
        Changed(control, change);
    });
}

template <class T, class V>
void Dialog::StoreChanged(Control* control, T& member, V&& value, Change change) {
    OnUi([&] {
        if (member == value) return;
        member = std::forward<V>(value);
        Changed(control, change);
    });
}

// ---- Control ----

Control::Control(Dialog& owner, const ControlTemplate& item)
    : owner_(owner), id_(item.id), kind_(item.kind), style_(item.style), text_(item.text) {
    enabled_ = !(item.style & kDisabled);
    visible_ = !(item.style & kHidden);
    rect_ = {DluToPixels(item.rect.x), DluToPixels(item.rect.y), DluToPixels(item.rect.width),
             DluToPixels(item.rect.height)};
}

void Control::Notify(Change change) { owner_.Changed(this, change); }

std::string Control::Text() const {
    return OnUi([&] { return text_; });
}

void Control::SetText(std::string_view text) { owner_.Store(this, text_, std::string(text), Change::Text); }

bool Control::IsEnabled() const {
    return OnUi([&] { return enabled_; });
}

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
        if (!IsList(kind_)) return -1;
        if (index < 0 || index > int(items_.size())) index = int(items_.size());
        items_.insert(items_.begin() + index, Item{std::string(text), 0});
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
            unsigned next = (item.state & ~m) | (s & m);
            if (next == item.state) return;
            changes.push_back({LVN_ITEMCHANGED, i, LVIF_STATE, item.state, next});
            item.state = next;
        };
        unsigned exclusive = state & mask & (LVIS_SELECTED | LVIS_FOCUSED);
        for (int i = 0; i < int(items_.size()); ++i)
            if (i != index && (items_[size_t(i)].state & exclusive)) apply(i, 0, exclusive);
        apply(index, state, mask);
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
        image_.clear();
        image_size_.reset();
        bool ok = bytes.empty();
        if (!bytes.empty() && HasBackend()) {
            image_size_ = CurrentBackend().DecodeImage(bytes);
            if (image_size_) {
                image_.assign(bytes.begin(), bytes.end());
                ok = true;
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
        if (image_.empty()) return false;
        playing_ = true;
        Notify(Change::Image);
        return true;
    });
}

bool Control::IsPlaying() const {
    return OnUi([&] { return playing_; });
}

// ---- Dialog ----

Dialog::Dialog(DialogTemplate tmpl, Dialog* parent)
    : template_(std::move(tmpl)), parent_(parent), alive_(std::make_shared<Dialog*>(this)) {
    caption_ = template_.caption;
    rect_ = {0, 0, DluToPixels(template_.width), DluToPixels(template_.height)};
    for (const auto& item : template_.controls) controls_.push_back(std::make_unique<Control>(*this, item));
}

Dialog::~Dialog() {
    // On the user-interface thread, so that no posted message finds the dialog half gone.
    OnUi([&] {
        alive_.reset();
        if (created_) Destroy();
    });
}

Dialog* Dialog::TopLevel() {
    Dialog* d = this;
    while (d->page_ && d->parent_) d = d->parent_;
    return d;
}

Control& Dialog::Item(int id) {
    Control* c = FindItem(id);
    if (!c) {
        std::fprintf(stderr, "dialog %d has no control %d\n", template_.id, id);
        std::abort();
    }
    return *c;
}

Control* Dialog::FindItem(int id) {
    for (auto& c : controls_)
        if (c->Id() == id) return c.get();
    return nullptr;
}

void Dialog::Changed(Control* control, Change change) {
    if (created_ && HasBackend()) CurrentBackend().Update(*this, control, change);
}

void Dialog::CreateControls() {
    created_ = true;
    if (HasBackend()) CurrentBackend().CreateView(*this);
}

void Dialog::Destroy() {
    // Child pages go first, as child windows do with their parent.
    for (Dialog* page : std::vector<Dialog*>(children_)) page->DestroyWindow();
    for (int id : timers_)
        if (HasBackend()) CurrentBackend().KillTimer(*this, id);
    timers_.clear();
    Dialog* root = TopLevel();
    if (root != this && root->focus_ && &root->focus_->Owner() == this) root->focus_ = nullptr;
    if (HasBackend()) CurrentBackend().DestroyView(*this);
    created_ = false;
    visible_ = false;
    if (page_ && parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

int Dialog::DoModal() {
    return OnUi([&] {
        if (!HasBackend()) return -1;
        modal_ = true;
        ended_ = false;
        result_ = 0;
        visible_ = true;
        CreateControls();
        Dialog* owner = parent_ ? parent_->TopLevel() : nullptr;
        if (owner && owner->enabled_) {
            owner->Enable(false);
            disabled_owner_ = owner;
        }
        bool default_focus = OnInitDialog();
        if (default_focus && !focus_) {
            for (auto& c : controls_) {
                bool takes = c->Kind() != ControlKind::Static && c->Kind() != ControlKind::EtchedLine &&
                             c->Kind() != ControlKind::Frame && c->Kind() != ControlKind::Icon &&
                             c->Kind() != ControlKind::Picture && c->Kind() != ControlKind::Animation;
                if (takes && c->enabled_ && c->visible_) {
                    SetFocusTo(c.get());
                    break;
                }
            }
        }
        if (!ended_) CurrentBackend().RunModalLoop(*this);
        OnDestroy();
        Destroy();
        if (disabled_owner_) {
            disabled_owner_->Enable(true);
            disabled_owner_ = nullptr;
        }
        modal_ = false;
        return result_;
    });
}

bool Dialog::IsWindow() const {
    return OnUi([&] { return created_; });
}

bool Dialog::InModalLoop() const {
    return OnUi([&] { return modal_ && !ended_; });
}

bool Dialog::ModalEnded() const {
    return OnUi([&] { return ended_; });
}

int Dialog::ModalResult() const {
    return OnUi([&] { return result_; });
}

void Dialog::EndDialog(int result) {
    OnUi([&] {
        result_ = result;
        ended_ = true;
        if (modal_ && HasBackend()) CurrentBackend().WakeModal(*this);
        if (!modal_) Show(false);
    });
}

bool Dialog::Create(bool show) {
    return OnUi([&] {
        if (created_) return false;
        if (parent_) {
            page_ = true;
            parent_->children_.push_back(this);
        }
        visible_ = show;
        CreateControls();
        OnInitDialog();
        return true;
    });
}

void Dialog::DestroyWindow() {
    OnUi([&] {
        if (!created_) return;
        OnDestroy();
        Destroy();
    });
}

bool Dialog::OnCommand(int id, int code) {
    auto it = commands_.find({id, code});
    if (it != commands_.end()) {
        auto handler = it->second;
        handler();
        return true;
    }
    if (code == BN_CLICKED && id == IDOK) {
        OnOK();
        return true;
    }
    if (code == BN_CLICKED && id == IDCANCEL) {
        OnCancel();
        return true;
    }
    return false;
}

void Dialog::OnNotify(int id, const ui::Notify& notify) {
    auto it = notifies_.find({id, notify.code});
    if (it != notifies_.end()) {
        auto handler = it->second;
        handler(notify);
    }
}

void Dialog::OnTimer(int) {}

void Dialog::OnClose() { OnCommand(IDCANCEL, BN_CLICKED); }

void Dialog::OnDropFiles(int, const std::vector<std::string>&) {}

void Dialog::OnCommandId(int id, int code, std::function<void()> handler) {
    commands_[{id, code}] = std::move(handler);
}

void Dialog::OnNotifyId(int id, int code, std::function<void(const ui::Notify&)> handler) {
    notifies_[{id, code}] = std::move(handler);
}

void Dialog::OnMessageId(uint32_t message, std::function<intptr_t(uintptr_t, intptr_t)> handler) {
    messages_[message] = std::move(handler);
}

std::string Dialog::Caption() const {
    return OnUi([&] { return caption_; });
}

void Dialog::SetCaption(std::string_view caption) {
    Store(nullptr, caption_, std::string(caption), Change::Window);
}

bool Dialog::IsVisible() const {
    return OnUi([&] { return created_ && visible_; });
}

void Dialog::Show(bool show) { Store(nullptr, visible_, show, Change::Window); }

bool Dialog::IsEnabled() const {
    return OnUi([&] { return enabled_; });
}

void Dialog::Enable(bool enable) { Store(nullptr, enabled_, enable, Change::Window); }

Rect Dialog::WindowRect() const {
    return OnUi([&] { return rect_; });
}

void Dialog::Move(const Rect& rect) { Store(nullptr, rect_, rect, Change::Geometry); }

ImageSize Dialog::ClientSize() const {
    return OnUi([&] { return ImageSize{rect_.width, rect_.height}; });
}

void Dialog::SetIcon(std::span<const uint8_t> bytes) {
    Store(nullptr, icon_, std::vector<uint8_t>(bytes.begin(), bytes.end()), Change::Window);
}

std::vector<uint8_t> Dialog::Icon() const {
    return OnUi([&] { return icon_; });
}

bool Dialog::CloseEnabled() const {
    return OnUi([&] { return close_enabled_; });
}

void Dialog::EnableClose(bool enable) { Store(nullptr, close_enabled_, enable, Change::Window); }

void Dialog::BringToFront() {
    OnUi([&] { Changed(nullptr, Change::Raise); });
}

void Dialog::Invalidate() {
    OnUi([&] { Changed(nullptr, Change::Window); });
}

Control* Dialog::Focus() const {
    return OnUi([&] { return const_cast<Dialog*>(this)->TopLevel()->focus_; });
}

void Dialog::SetFocusTo(Control* control) {
    Dialog* root = TopLevel();
    root->focus_ = control;
    if (control) control->Notify(Change::Focus);
}

void Dialog::SetTimer(int id, int milliseconds) {
    OnUi([&] {
        if (std::find(timers_.begin(), timers_.end(), id) == timers_.end()) timers_.push_back(id);
        if (HasBackend()) CurrentBackend().SetTimer(*this, id, milliseconds);
    });
}

void Dialog::KillTimer(int id) {
    OnUi([&] {
        timers_.erase(std::remove(timers_.begin(), timers_.end(), id), timers_.end());
        if (HasBackend()) CurrentBackend().KillTimer(*this, id);
    });
}

void Dialog::Dispatch(uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* result) {
    auto it = messages_.find(message);
    if (it == messages_.end()) return;
    auto handler = it->second;
    intptr_t r = handler(wparam, lparam);
    if (result) *result = r;
}

void Dialog::PostMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    PostTask([this, message, wparam, lparam] { Dispatch(message, wparam, lparam, nullptr); });
}

void Dialog::PostTask(std::function<void()> task) {
    if (!HasBackend()) {
        task();
        return;
    }
    std::weak_ptr<Dialog*> weak = alive_;
    CurrentBackend().Post([weak, task = std::move(task)] {
        if (auto alive = weak.lock()) task();
    });
}

intptr_t Dialog::SendMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    return OnUi([&] {
        intptr_t result = 0;
        Dispatch(message, wparam, lparam, &result);
        return result;
    });
}

// ---- The user's input ----

bool Dialog::Accepts(const Control* control) const {
    const Dialog* d = this;
    for (;;) {
        if (!d->created_ || !d->enabled_ || !d->visible_) return false;
        if (!d->page_ || !d->parent_) break;
        d = d->parent_;
    }
    return !control || (control->enabled_ && control->visible_);
}

bool Dialog::UserClick(int id) {
    Control* c = FindItem(id);
    if (!c || !Accepts(c)) return false;
    switch (c->Kind()) {
        case ControlKind::PushButton:
            SetFocusTo(c);
            OnCommand(id, BN_CLICKED);
            return true;
        case ControlKind::CheckBox:
            SetFocusTo(c);
            c->SetCheck(!c->check_);
            OnCommand(id, BN_CLICKED);
            return true;
        case ControlKind::RadioButton: {
            SetFocusTo(c);
            // The group runs from its first button (kGroup) to the next group's first button.
            size_t at = 0;
            while (controls_[at].get() != c) ++at;
            size_t first = at;
            while (first > 0 && !(controls_[first]->Style() & kGroup)) --first;
            for (size_t i = first; i < controls_.size(); ++i) {
                Control* r = controls_[i].get();
                if (i > first && (r->Style() & kGroup)) break;
                if (r->Kind() == ControlKind::RadioButton && r != c && r->check_) r->SetCheck(0);
            }
            c->SetCheck(1);
            OnCommand(id, BN_CLICKED);
            return true;
        }
        case ControlKind::Static:
        case ControlKind::Icon:
        case ControlKind::Picture:
            OnCommand(id, STN_CLICKED);
            return true;
        default:
            SetFocusTo(c);
            return true;
    }
}

bool Dialog::UserSetText(int id, std::string_view text) {
    Control* c = FindItem(id);
    if (!c || !Accepts(c) || c->Kind() != ControlKind::Edit || (c->Style() & kReadOnly)) return false;
    if (c->Style() & kDigitsOnly) {
        for (char ch : text)
            if (ch < '0' || ch > '9') return false;
    }
    c->SetText(text);
    OnCommand(id, EN_CHANGE);
    return true;
}

bool Dialog::UserSelect(int id, int index) {
    Control* c = FindItem(id);
    if (!c || !Accepts(c) || index < 0 || index >= int(c->items_.size())) return false;
    switch (c->Kind()) {
        case ControlKind::ListView:
            c->SetItemState(index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
            return true;
        case ControlKind::ListBox:
            c->SetCurSel(index);
            OnCommand(id, LBN_SELCHANGE);
            return true;
        case ControlKind::ComboBox:
            c->SetCurSel(index);
            OnCommand(id, CBN_SELCHANGE);
            return true;
        default:
            return false;
    }
}

bool Dialog::UserDoubleClick(int id, int index) {
    Control* c = FindItem(id);
    if (!c || c->Kind() != ControlKind::ListBox || !UserSelect(id, index)) return false;
    OnCommand(id, LBN_DBLCLK);
    return true;
}

bool Dialog::UserFocus(int id) {
    Control* c = FindItem(id);
    if (!c || !Accepts(c)) return false;
    SetFocusTo(c);
    return true;
}

bool Dialog::UserDropFiles(int id, const std::vector<std::string>& paths) {
    Control* c = FindItem(id);
    if (!c || !Accepts(c) || !(c->Style() & kAcceptFiles) || paths.empty()) return false;
    OnDropFiles(id, paths);
    return true;
}

bool Dialog::UserEnter() {
    Dialog* root = TopLevel();
    if (!root->Accepts(nullptr)) return false;
    // A focused push button (also one of a page) reports its own command to the top-level dialog;
    // otherwise the default button's, or IDOK.
    Control* focus = root->focus_;
    if (focus && focus->Kind() == ControlKind::PushButton && focus->enabled_ && focus->visible_) {
        root->OnCommand(focus->Id(), BN_CLICKED);
        return true;
    }
    for (auto& c : root->controls_) {
        if (c->Kind() == ControlKind::PushButton && (c->Style() & kDefaultButton) && c->enabled_ &&
            c->visible_) {
            root->OnCommand(c->Id(), BN_CLICKED);
            return true;
        }
    }
    root->OnCommand(IDOK, BN_CLICKED);
    return true;
}

bool Dialog::UserEscape() {
    Dialog* root = TopLevel();
    if (!root->Accepts(nullptr)) return false;
    root->OnCommand(IDCANCEL, BN_CLICKED);
    return true;
}

bool Dialog::UserClose() {
    Dialog* root = TopLevel();
    if (!root->Accepts(nullptr) || !root->close_enabled_) return false;
    root->OnClose();
    return true;
}

}  // namespace ui
