// How the calls of a dialog and its controls reach the user-interface thread. Every read and every
// change of their state runs through OnUi, which carries it out on that thread while a caller on
// another thread waits; a change is reported to the backend's view as it is made.
//
// Private to the dialog layer's own files: the dialogs' users see only dialog.h.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "app/ui/backend.h"
#include "app/ui/dialog.h"

namespace ui {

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

}  // namespace ui
