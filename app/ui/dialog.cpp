// The dialog window: its controls made from its template, its creation as a page or a modal dialog
// and its modal loop, its destruction, the window's own state and focus, its timers, and the
// messages and tasks handed to it from any thread.
#include "app/ui/dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/ui/backend.h"
#include "app/ui/ui_thread.h"

namespace ui {

Dialog::Dialog(DialogTemplate tmpl, Dialog* parent)
    : template_(std::move(tmpl)), parent_(parent), alive_(std::make_shared<Dialog*>(this)) {
    caption_ = template_.caption;
    rect_ = {0, 0, DluToPixels(template_.width), DluToPixels(template_.height)};
    for (const auto& item : template_.controls) controls_.push_back(std::make_unique<Control>(*this, item));
}

Dialog::~Dialog() {
    // On the user-interface thread, so that no posted message finds the dialog half gone.
    OnUi([&] {
        // Resetting alive_ first makes any task still queued fail its weak lock, so it is dropped
        // rather than run on a dying dialog.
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
    // A page clears the top-level focus when the focused control belongs to that page, so focus_
    // never points at a destroyed control.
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
        // Without a backend there is no loop to run, so the result is -1.
        if (!HasBackend()) return -1;
        modal_ = true;
        ended_ = false;
        result_ = 0;
        visible_ = true;
        CreateControls();
        // The owner's top-level window is disabled only if it was enabled, and it is remembered so
        // that only that window is re-enabled afterwards.
        Dialog* owner = parent_ ? parent_->TopLevel() : nullptr;
        if (owner && owner->enabled_) {
            owner->Enable(false);
            disabled_owner_ = owner;
        }
        bool default_focus = OnInitDialog();
        // Default focus goes to the first enabled, visible control of a kind that takes input,
        // unless OnInitDialog returned false or already set focus.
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
        // If OnInitDialog already called EndDialog, the loop is skipped.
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
        // A modal dialog wakes its loop, and a modeless one is only hidden.
        if (modal_ && HasBackend()) CurrentBackend().WakeModal(*this);
        if (!modal_) Show(false);
    });
}

bool Dialog::Create(bool show) {
    return OnUi([&] {
        if (created_) return false;
        // A dialog with a parent becomes a page and registers in the parent's children_, so the
        // parent's Destroy destroys it. The result of OnInitDialog is not used here.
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
        // DestroyWindow does nothing when the window was never created or is already destroyed;
        // otherwise OnDestroy runs before the view goes away.
        if (!created_) return;
        OnDestroy();
        Destroy();
    });
}

void Dialog::OnTimer(int) {}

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
    // Focus is kept once per top-level window, so pages and their root share it; TopLevel is
    // non-const, hence the cast.
    return OnUi([&] { return const_cast<Dialog*>(this)->TopLevel()->focus_; });
}

void Dialog::SetFocusTo(Control* control) {
    Dialog* root = TopLevel();
    root->focus_ = control;
    if (control) control->Notify(Change::Focus);
}

void Dialog::SetTimer(int id, int milliseconds) {
    OnUi([&] {
        // Each id is recorded only once so that Destroy can kill every timer; calling it again
        // with the same id re-arms the timer through the backend.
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
    // The handler is copied before the call, so a handler that re-registers its own message does
    // not destroy the function while it is running. An unknown message leaves *result untouched.
    auto handler = it->second;
    intptr_t r = handler(wparam, lparam);
    if (result) *result = r;
}

void Dialog::PostMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    // Capturing this is bounded by PostTask's liveness check.
    PostTask([this, message, wparam, lparam] { Dispatch(message, wparam, lparam, nullptr); });
}

void Dialog::PostTask(std::function<void()> task) {
    if (!HasBackend()) {
        // With no backend installed, the task runs at once on the caller's thread.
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
        // Synchronous: the result is 0 when no handler is registered for the message.
        intptr_t result = 0;
        Dispatch(message, wparam, lparam, &result);
        return result;
    });
}

}  // namespace ui
