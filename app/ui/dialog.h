// Dialogs and their controls, addressed by control id.
//
// The application's dialogs are written against this layer only. A dialog is built from a template
// (caption, size and a table of controls in dialog units); its controls hold their whole state here
// (texts, checks, items, selection, progress, pictures), and the backend of the process renders that
// state and reports the user's input back through the User* calls. The Qt backend draws real windows;
// the headless backend leaves the controls as data for tests.
//
// Threads: everything runs on the user-interface thread. A control operation called from another
// thread is handed to the user-interface thread, which carries it out while the caller waits for the
// answer; so a worker never touches a control itself. Posted messages and modal dialogs work the same
// way from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// Command ids of the standard buttons and the results of modal dialogs and message boxes.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Notification codes carried by OnCommand.
inline constexpr int BN_CLICKED = 0;
inline constexpr int STN_CLICKED = 0;
inline constexpr int LBN_SELCHANGE = 1;
inline constexpr int LBN_DBLCLK = 2;
inline constexpr int CBN_SELCHANGE = 1;
inline constexpr int EN_CHANGE = 0x0300;

// List-view item states and the notification of a state change.
inline constexpr unsigned LVIS_FOCUSED = 0x1;
inline constexpr unsigned LVIS_SELECTED = 0x2;
inline constexpr unsigned LVIF_STATE = 0x8;
inline constexpr int LVN_ITEMCHANGED = -101;

struct Notify {
    int code = 0;
    int item = -1;
    unsigned changed = 0;  // LVIF_STATE when the state changed
    unsigned old_state = 0;
    unsigned new_state = 0;
};

enum class ControlKind {
    PushButton,
    CheckBox,
    RadioButton,
    Static,      // text; with kNotify it reports clicks
    EtchedLine,  // separator
    Frame,       // black frame around its rectangle: what shares the rectangle shows whole inside it
    Icon,        // the program icon
    Edit,
    ListView,  // report view with one column, no header, single selection
    ListBox,
    ComboBox,  // drop-down list
    Progress,
    Picture,    // GIF or JPEG from memory, drawn stretched
    Animation,  // animated GIF, played in a loop
};

enum ControlStyle : uint32_t {
    kDefaultButton = 1u << 0,
    kCentered = 1u << 1,
    kSunken = 1u << 2,
    kPassword = 1u << 3,
    kDigitsOnly = 1u << 4,
    kAcceptFiles = 1u << 5,
    kSorted = 1u << 6,
    kHidden = 1u << 7,
    kDisabled = 1u << 8,
    kGroup = 1u << 9,  // first radio button of a group
    kMultiline = 1u << 10,
    kReadOnly = 1u << 11,
    kNotify = 1u << 12,
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// Font of a control. height is in pixels (0: the dialog's font); fixed asks for a fixed-pitch font.
struct Font {
    int height = 0;
    int width = 0;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool fixed = false;
    bool operator==(const Font&) const = default;
};

// Colour as 0x00BBGGRR.
using ColorRef = uint32_t;
inline constexpr ColorRef RGB(uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16;
}

struct ControlTemplate {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    std::string text;
    Rect rect;  // dialog units
    uint32_t style = 0;
};

struct DialogTemplate {
    int id = 0;
    std::string caption;
    int width = 0, height = 0;  // dialog units
    std::vector<ControlTemplate> controls;
};

// Dialog units to pixels for the dialog font.
inline int DluToPixels(int dlu) { return dlu * 3 / 2; }

struct ImageSize {
    int width = 0, height = 0;
};

class Dialog;

// What changed on a control or dialog, for the backend's view.
enum class Change { Text, State, Items, Selection, Geometry, Look, Image, Focus, Window, Raise };

class Control {
  public:
    Control(Dialog& owner, const ControlTemplate& item);
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    int Id() const { return id_; }
    ControlKind Kind() const { return kind_; }
    uint32_t Style() const { return style_; }
    Dialog& Owner() const { return owner_; }

    std::string Text() const;
    void SetText(std::string_view text);
    bool IsEnabled() const;
    void Enable(bool enable);
    bool IsVisible() const;
    void Show(bool show);
    void SetFocus();
    Rect WindowRect() const;  // pixels, in the dialog
    void Move(const Rect& rect);
    // Resizes the control so that its client area is width x height, keeping its position.
    void SetClientSize(int width, int height);
    Font GetFont() const;
    void SetFont(const Font& font);
    std::optional<ColorRef> TextColor() const;
    void SetTextColor(ColorRef color);
    bool HandCursor() const;
    void SetHandCursor(bool hand);
    void Invalidate();

    // Check boxes and radio buttons: 0 unchecked, 1 checked.
    int Check() const;
    void SetCheck(int check);

    // List view, list box and combo box. Indexes are 0-based; -1 means none.
    int ItemCount() const;
    std::string ItemText(int index) const;
    // Inserts at index (-1 or past the end: at the end) and returns the index, whatever the sort style.
    int InsertItem(int index, std::string_view text);
    // Adds in sorted place when the control has kSorted, else at the end; returns the index.
    int AddString(std::string_view text);
    void DeleteAllItems();
    int CurSel() const;
    // Selects index (-1 clears); returns -1 when the index is out of range (the selection is then cleared
    // for a combo box, as the system's control does) else the index. Sends no notification.
    int SetCurSel(int index);
    // First item from start + 1 on (wrapping) that equals text, ignoring ASCII letter case; -1 when none.
    int FindStringExact(int start, std::string_view text) const;
    // List view: item states; a changed state is reported as LVN_ITEMCHANGED.
    unsigned ItemState(int index) const;
    void SetItemState(int index, unsigned state, unsigned mask);
    void EnsureVisible(int index);
    int TopVisible() const;

    // Progress bar. SetPos and StepIt return the previous position.
    void SetRange(int low, int high);
    int SetPos(int pos);
    int Pos() const;
    std::pair<int, int> Range() const;
    void SetStep(int step);
    int StepIt();

    // Picture and icon: GIF or JPEG bytes; (empty) clears. A picture takes the decoded image's size as its
    // client size. Returns false when the bytes are no image the backend can decode.
    bool SetImage(std::span<const uint8_t> bytes);
    bool HasImage() const;
    std::optional<ImageSize> PictureSize() const;
    std::vector<uint8_t> ImageBytes() const;

    // Animation: opens an animated GIF (empty bytes close it) and plays it in a loop.
    bool OpenAnimation(std::span<const uint8_t> bytes);
    bool Play();
    bool IsPlaying() const;

  private:
    friend class Dialog;
    void Notify(Change change);
    template <class F>
    auto OnUi(F&& f) const;

    Dialog& owner_;
    const int id_;
    const ControlKind kind_;
    const uint32_t style_;
    std::string text_;
    bool enabled_ = true;
    bool visible_ = true;
    Rect rect_;
    Font font_;
    std::optional<ColorRef> color_;
    bool hand_ = false;
    int check_ = 0;
    struct Item {
        std::string text;
        unsigned state = 0;
    };
    std::vector<Item> items_;
    int cur_sel_ = -1;
    int top_ = 0;
    int low_ = 0, high_ = 100, pos_ = 0, step_ = 10;
    std::vector<uint8_t> image_;
    std::optional<ImageSize> image_size_;
    bool playing_ = false;

  public:
    // Backend's view of the control (owned by the backend); null in the headless backend.
    void* view = nullptr;
};

class Dialog {
  public:
    explicit Dialog(DialogTemplate tmpl, Dialog* parent = nullptr);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    const DialogTemplate& Template() const { return template_; }
    Dialog* Parent() const { return parent_; }
    // True for a dialog created as a child page of its parent.
    bool IsPage() const { return page_; }
    // The top-level window this dialog belongs to (itself for a top-level dialog).
    Dialog* TopLevel();
    const std::vector<Dialog*>& Pages() const { return children_; }

    // Runs the dialog modally and returns the value given to EndDialog. Callable from any thread: a
    // worker's dialog runs on the user-interface thread while the worker waits.
    int DoModal();
    void EndDialog(int result);
    // Creates the dialog as a modeless window (a child page when it has a parent), shown or hidden.
    bool Create(bool show);
    void DestroyWindow();
    bool IsWindow() const;
    bool InModalLoop() const;
    bool ModalEnded() const;
    int ModalResult() const;

    // Overridables, called on the user-interface thread.
    virtual bool OnInitDialog() { return true; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // Default routing: the registered handler of (id, code); else IDOK runs OnOK and IDCANCEL OnCancel.
    // Returns true when something handled the command.
    virtual bool OnCommand(int id, int code);
    virtual void OnNotify(int id, const Notify& notify);
    virtual void OnTimer(int id);
    // The window's close box (when the close item is enabled); default: the IDCANCEL command.
    virtual void OnClose();
    // Files dropped on a control with kAcceptFiles.
    virtual void OnDropFiles(int id, const std::vector<std::string>& paths);
    virtual void OnDestroy() {}

    // Handlers by command id and notification code, by control notification and by posted message.
    void OnCommandId(int id, int code, std::function<void()> handler);
    void OnNotifyId(int id, int code, std::function<void(const Notify&)> handler);
    void OnMessageId(uint32_t message, std::function<intptr_t(uintptr_t, intptr_t)> handler);

    // Controls. Item of an id that the template lacks aborts: that is a programming error.
    Control& Item(int id);
    Control* FindItem(int id);
    const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }

    // The window itself.
    std::string Caption() const;
    void SetCaption(std::string_view caption);
    bool IsVisible() const;
    void Show(bool show);
    bool IsEnabled() const;
    void Enable(bool enable);
    Rect WindowRect() const;  // pixels; a child page's is relative to its parent
    void Move(const Rect& rect);
    ImageSize ClientSize() const;
    void SetIcon(std::span<const uint8_t> bytes);
    std::vector<uint8_t> Icon() const;
    bool CloseEnabled() const;
    void EnableClose(bool enable);
    void BringToFront();
    void Invalidate();

    // Focus: the control of this dialog or one of its pages that has the keyboard focus.
    Control* Focus() const;

    // Timers (the user-interface thread's), posted and sent messages (any thread). A message posted to a
    // dialog that is gone by the time it arrives is dropped.
    void SetTimer(int id, int milliseconds);
    void KillTimer(int id);
    void PostMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
    // Runs task on the user-interface thread after the work queued before it, the same way: dropped
    // when the dialog is gone by the time it would run.
    void PostTask(std::function<void()> task);
    intptr_t SendMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);

    // The user's input, as the backend (or a test) reports it. Each returns false when the target cannot
    // take it (a disabled or hidden control, a disabled window).
    bool UserClick(int id);
    bool UserSetText(int id, std::string_view text);
    bool UserSelect(int id, int index);
    bool UserDoubleClick(int id, int index);
    bool UserFocus(int id);
    bool UserDropFiles(int id, const std::vector<std::string>& paths);
    bool UserEnter();
    bool UserEscape();
    bool UserClose();

    // Backend's view of the dialog (owned by the backend).
    void* view = nullptr;

  private:
    friend class Control;
    void Changed(Control* control, Change change);
    void CreateControls();
    void Destroy();
    bool Accepts(const Control* control) const;
    void SetFocusTo(Control* control);
    void Dispatch(uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* result);
    template <class F>
    auto OnUi(F&& f) const;
    // Sets a member of the window's or a control's state on the user-interface thread and tells the
    // view what changed (control null: the window); StoreChanged only when the value differs.
    template <class T, class V>
    void Store(Control* control, T& member, V&& value, Change change);
    template <class T, class V>
    void StoreChanged(Control* control, T& member, V&& value, Change change);

    DialogTemplate template_;
    Dialog* parent_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::map<std::pair<int, int>, std::function<void()>> commands_;
    std::map<std::pair<int, int>, std::function<void(const Notify&)>> notifies_;
    std::map<uint32_t, std::function<intptr_t(uintptr_t, intptr_t)>> messages_;
    std::shared_ptr<Dialog*> alive_;  // posted work holds a weak copy
    std::string caption_;
    bool created_ = false;
    bool page_ = false;
    bool modal_ = false;
    bool ended_ = false;
    int result_ = 0;
    bool visible_ = false;
    bool enabled_ = true;
    bool close_enabled_ = true;
    Rect rect_;
    std::vector<uint8_t> icon_;
    Control* focus_ = nullptr;
    std::vector<Dialog*> children_;
    std::vector<int> timers_;
    Dialog* disabled_owner_ = nullptr;
};

}  // namespace ui
