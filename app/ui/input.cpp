// The user's input as the backend (or a test) reports it: clicks, typed text, selections, focus,
// dropped files, Enter, Esc and the close box. Input that its target cannot take is refused; the
// rest reaches the dialog's handlers, by command id and notification code.
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/dialog.h"

namespace ui {

// A handler registered for this exact id and code wins. Only without one do IDOK and IDCANCEL
// clicks fall to OnOK and OnCancel; any other command returns false.
bool Dialog::OnCommand(int id, int code) {
    auto it = commands_.find({id, code});
    if (it != commands_.end()) {
        // The handler is copied before it runs, so one that registers a replacement for the same
        // pair does not destroy itself mid-call.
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

// Routing through OnCommand lets a handler registered for IDCANCEL see the close box too.
void Dialog::OnClose() { OnCommand(IDCANCEL, BN_CLICKED); }

void Dialog::OnDropFiles(int, const std::vector<std::string>&) {}

void Dialog::OnCommandId(int id, int code, std::function<void()> handler) {
    // A second registration for the same id and code replaces the first.
    commands_[{id, code}] = std::move(handler);
}

void Dialog::OnNotifyId(int id, int code, std::function<void(const ui::Notify&)> handler) {
    notifies_[{id, code}] = std::move(handler);
}

// A page is accepted only while it and each dialog above it, up to the first non-page, is created,
// enabled and visible. A null control checks the dialogs alone.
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
            // !check_ gives 1 from 0, and 0 from any other value.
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
            // These kinds take no focus; the click only reports STN_CLICKED.
            OnCommand(id, STN_CLICKED);
            return true;
        default:
            // Other kinds take focus and report nothing.
            SetFocusTo(c);
            return true;
    }
}

bool Dialog::UserSetText(int id, std::string_view text) {
    Control* c = FindItem(id);
    if (!c || !Accepts(c) || c->Kind() != ControlKind::Edit || (c->Style() & kReadOnly)) return false;
    // One non-digit refuses the whole text; empty text passes.
    if (c->Style() & kDigitsOnly) {
        for (char ch : text)
            if (ch < '0' || ch > '9') return false;
    }
    c->SetText(text);
    // EN_CHANGE is reported on every accepted call, even when the text is unchanged.
    OnCommand(id, EN_CHANGE);
    return true;
}

bool Dialog::UserSelect(int id, int index) {
    Control* c = FindItem(id);
    if (!c || !Accepts(c) || index < 0 || index >= int(c->items_.size())) return false;
    switch (c->Kind()) {
        case ControlKind::ListView:
            // A list view's selection goes through its item state rather than a command.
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
    // The row is selected first, reporting LBN_SELCHANGE, then LBN_DBLCLK follows; a refused
    // selection reports neither.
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
    // The keys act on the top-level dialog even when sent through a page.
    Dialog* root = TopLevel();
    if (!root->Accepts(nullptr)) return false;
    // A focused push button (also one of a page) reports its own command to the top-level dialog;
    // otherwise the default button's, or IDOK.
    Control* focus = root->focus_;
    // The focused button is checked only for its own enabled and visible flags, not through
    // Accepts.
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
    // With no usable default button, Enter reports IDOK, which OnCommand turns into OnOK unless a
    // handler is registered for it.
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
    // Only the close box honours close_enabled_; Esc does not.
    if (!root->Accepts(nullptr) || !root->close_enabled_) return false;
    root->OnClose();
    return true;
}

}  // namespace ui
