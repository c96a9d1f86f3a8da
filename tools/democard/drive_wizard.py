#!/usr/bin/env python3
"""Drives the real wizard through its accessibility interface, as a user with an assistive tool would.

demo.sh (mode a11y) lays out the demo card and the stand-in services, starts a display with a window
manager and a session bus of the drive's own, and runs this program there:

    drive_wizard.py --bin BIN_FOLDER --demo DEMO_FOLDER

It starts sonorak with its accessibility bridge on and walks three scenarios through the bridge only:
Next with an empty path (the message box answered by its button); the main road (the path set into
the edit, 次へ, タイトル検索, the second of several matches chosen, 保存, the message answered); the
network settings (a check box toggled, which the dialog must act on and save), then the exit with its
question. Values are set the way an assistive tool sets them (text contents, the toggle action, the
list's selection), so a control whose value the program does not take from the widget fails the
drive. The card's import.dat is then read with the unit simulator, and the chosen match must be what
the card holds.

Exit status: 0 every scenario passed, 1 a step failed (the reason is printed), 77 the accessibility
bus cannot be reached (the drive is skipped).
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

try:
    import pyatspi
except ImportError as error:  # Debian's python3-pyatspi, installed by scripts/setup
    print(f"drive: FAILED: {error} (run scripts/setup)")
    sys.exit(1)


class StepFailed(Exception):
    pass


def log(text):
    print(f"drive: {text}", flush=True)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def enabled(node):
    return node.getState().contains(pyatspi.STATE_ENABLED)


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def walk(node):
    """Every node below node that is shown, depth first."""
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is None or not showing(child):
            continue
        yield child
        yield from walk(child)


def wait(what, probe, timeout=30.0):
    """probe() until it gives something other than None or False, for at most timeout seconds."""
    until = time.monotonic() + timeout
    while True:
        try:
            found = probe()
        except StepFailed:
            raise
        except Exception:  # a window that closes while it is read
            found = None
        if found is not None and found is not False:
            return found
        if time.monotonic() > until:
            raise StepFailed(f"{what}: not within {timeout:.0f} s")
        time.sleep(0.1)


class Wizard:
    def __init__(self, app):
        self.app = app

    def windows(self):
        """The program's shown top-level windows, the latest first."""
        return [w for w in reversed([self.app.getChildAtIndex(i) for i in range(self.app.childCount)])
                if w is not None and showing(w)]

    def window(self, title):
        for w in self.windows():
            if w.name == title:
                return w
        return None

    def main(self):
        return self.window("ソノラク")

    def message_box(self):
        """The shown message box (a window with a label and no other window's role), or None."""
        for w in self.windows():
            if w.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG) and w.name not in (
                    "ソノラク", "タイトルの選択", "検索タイトル情報の保存", "ネットワーク接続設定"):
                texts = [n.name for n in walk(w) if n.getRole() == pyatspi.ROLE_LABEL and n.name]
                return w, "\n".join(texts)
        return None

    @staticmethod
    def find(window, role, name=None):
        for n in walk(window):
            if n.getRole() == role and (name is None or n.name == name):
                return n
        return None

    @staticmethod
    def press(button):
        action = button.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("Press", "press", "click"):
                action.doAction(i)
                return
        raise StepFailed(f"the button {button.name} has no press action")

    @staticmethod
    def toggle(box):
        action = box.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("Toggle", "toggle"):
                action.doAction(i)
                return
        raise StepFailed(f"the check box {box.name} has no toggle action")

    def press_in(self, window_title, name):
        button = wait(f"the button {name} of {window_title}", lambda: self.find_enabled(window_title, name))
        self.press(button)

    def find_enabled(self, window_title, name):
        button = self.find_button(window_title, name)
        return button if button and enabled(button) else None

    def find_button(self, window_title, name):
        w = self.window(window_title)
        return w and self.find(w, pyatspi.ROLE_PUSH_BUTTON, name)

    def unexpected_message(self):
        """Fails the step when a message box shows; None otherwise."""
        shown = self.message_box()
        if shown:
            raise StepFailed(f"the wizard says {shown[1]!r}")
        return None

    def answer_message(self, expected=None, button="OK", timeout=30.0):
        box, text = wait("a message box", self.message_box, timeout)
        log(f"  message: {text!r}")
        if expected is not None and expected not in text:
            raise StepFailed(f"the message should say {expected!r}")
        ok = self.find(box, pyatspi.ROLE_PUSH_BUTTON, button)
        if not ok:
            raise StepFailed(f"the message box has no {button} button")
        self.press(ok)
        wait("the message box to close", lambda: self.message_box() is None, 10)
        return text


def list_rows(node):
    return [node.getChildAtIndex(i).name for i in range(node.childCount)]


def choose_row(list_node, index):
    """Selects a row of a list the way an assistive tool does: through the list's selection (its
    table of rows where the toolkit offers no selection interface)."""
    if "Selection" in list_node.get_interfaces():
        list_node.querySelection().selectChild(index)
    else:
        list_node.queryTable().addRowSelection(index)


def read_ini(path):
    values = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            if "=" in line:
                key, value = line.strip().split("=", 1)
                values[key.upper()] = value
    return values


def run(args):
    demo = args.demo
    card = os.path.join(demo, "card")
    export = os.path.join(card, "export.dat")
    ini = os.path.join(os.environ["XDG_DATA_HOME"], "Sonorak", "PC Tool", "Wovi.ini")

    try:
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.childCount
    except Exception as error:
        print(f"drive: skipped: the accessibility bus cannot be reached: {error}")
        return 77

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    program = subprocess.Popen([os.path.join(args.bin, "sonorak")], cwd=card, env=env,
                               stdout=open(os.path.join(demo, "sonorak.out"), "w"), stderr=subprocess.STDOUT)
    try:
        app = wait("sonorak on the accessibility bus", lambda: next(
            (desktop.getChildAtIndex(i) for i in range(desktop.childCount)
             if desktop.getChildAtIndex(i) is not None and desktop.getChildAtIndex(i).name == "sonorak"), None), 60)
        wizard = Wizard(app)
        main = wait("the wizard's window", wizard.main, 60)

        log("scenario 1: 次へ without a path")
        edit = wait("the path field", lambda: Wizard.find(wizard.main(), pyatspi.ROLE_TEXT))
        wizard.press_in("ソノラク", "次へ")
        wizard.answer_message("タイトル未取得データが選択されていません。")
        if not Wizard.find(wizard.main(), pyatspi.ROLE_PUSH_BUTTON, "次へ"):
            raise StepFailed("the wizard left page 1")

        log("scenario 2: the main road")
        edit.queryEditableText().setTextContents(export)
        if edit.queryText().getText(0, -1) != export:
            raise StepFailed("the path field does not show the path set")
        wizard.press_in("ソノラク", "次へ")
        wait("page 2", lambda: wizard.unexpected_message() or wizard.find_enabled("ソノラク", "タイトル検索"), 15)
        wizard.press_in("ソノラク", "タイトル検索")
        wait("the search to start", lambda: wizard.find_button("ソノラク", "キャンセル") or wizard.window("タイトルの選択")
             or wizard.message_box(), 15)
        choices = []
        while True:
            def next_event():
                if wizard.window("タイトルの選択"):
                    return "choose"
                if wizard.message_box():
                    return "message"
                if wizard.find_enabled("ソノラク", "タイトル検索"):
                    return "done"
                return None
            event = wait("the search", next_event, 120)
            if event == "done":
                break
            if event == "message":
                wizard.answer_message()
                continue
            dialog = wizard.window("タイトルの選択")
            rows_node = wait("the list of matches", lambda: Wizard.find(dialog, pyatspi.ROLE_LIST))
            rows = list_rows(rows_node)
            if len(rows) < 2:
                raise StepFailed(f"the choose-title dialog lists {rows}")
            choose_row(rows_node, 1)
            wait("the second match selected",
                 lambda: rows_node.getChildAtIndex(1).getState().contains(pyatspi.STATE_SELECTED), 10)
            log(f"  several matches: {rows}; the second chosen")
            choices.append(rows)
            wizard.press_in("タイトルの選択", "選択")
            wait("the choose-title dialog to close", lambda: wizard.window("タイトルの選択") is None, 10)
        if not choices:
            raise StepFailed("the search met no CD with several matches")
        results = wait("the result list", lambda: Wizard.find(wizard.main(), pyatspi.ROLE_LIST))
        written = list_rows(results)
        log(f"  result rows: {written}")
        for rows in choices:
            if rows[1] not in written or (rows[0] != rows[1] and rows[0] in written):
                raise StepFailed(f"the result list does not hold the chosen match {rows[1]!r}")
        wizard.press_in("ソノラク", "保存")
        wait("the saving dialog", lambda: wizard.window("検索タイトル情報の保存"), 15)
        wizard.answer_message("タイトル情報のコピーが完了しました。", timeout=60)

        check = subprocess.run(
            [os.path.join(args.bin, "sonorak-democard"), "--settings", os.environ["SONORAK_SETTINGS"],
             "--check", os.path.join(card, "import.dat")], capture_output=True, text=True, timeout=60)
        print(check.stdout, end="")
        if check.returncode != 0:
            raise StepFailed("the unit refuses the card's import.dat")
        titles = [re.sub(r"^\d+\. ", "", line).split("  (")[0].split("  cover:")[0]
                  for line in check.stdout.splitlines() if re.match(r"^\d+\. ", line)]
        for rows in choices:
            chosen = rows[1].removeprefix("[*]")
            if chosen not in titles:
                raise StepFailed(f"the card lacks the chosen match {chosen!r}: {titles}")

        log("scenario 3: a check box of the network settings")
        wizard.press_in("ソノラク", "接続設定")
        settings = wait("the network settings", lambda: wizard.window("ネットワーク接続設定"), 15)
        proxy = wait("the proxy check box",
                     lambda: Wizard.find(settings, pyatspi.ROLE_CHECK_BOX, "プロキシサーバーを使用"))
        server = [n for n in walk(settings) if n.getRole() == pyatspi.ROLE_TEXT]
        if not checked(proxy) or not server or not all(enabled(n) for n in server):
            raise StepFailed("the demo's settings should use the proxy")
        Wizard.toggle(proxy)
        wait("the proxy check box to clear", lambda: not checked(proxy), 10)
        # The dialog acts on the check: the server and port fields are off.
        wait("the dialog to disable the proxy fields", lambda: not any(enabled(n) for n in server), 10)
        wizard.press_in("ネットワーク接続設定", "設定")
        wait("the network settings to close", lambda: wizard.window("ネットワーク接続設定") is None, 10)
        proxy_setting = read_ini(ini).get("PROXYEFFECT")
        if proxy_setting != "0":
            raise StepFailed(f"Wovi.ini keeps PROXYEFFECT={proxy_setting}")

        log("the exit (after the save it asks nothing)")
        wizard.press_in("ソノラク", "終了")
        try:
            code = program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise StepFailed("the wizard did not end") from None
        if code != 0:
            raise StepFailed(f"sonorak ended with {code}")
        log("all scenarios passed")
        return 0
    except StepFailed as failure:
        log(f"FAILED: {failure}")
        return 1
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def main():
    # A time-out of the caller ends the drive through its clean-up, which stops sonorak.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--demo", required=True)
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
