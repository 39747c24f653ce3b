#!/usr/bin/env python3
"""The extension and its host in a real headless browser, on loopback.

  browser_test.py --browser chromium|firefox --case handover|unreachable HOST EXTENSION

handover: the host is registered into the test's own folders by its --register command; a click
on a link of a page that set a login cookie (the file behind a redirect to another origin, named
by Content-Disposition) becomes a row of the window, which the host starts; the file ends
byte-exact under the browser's name, the cookie went only to the page's origin and is in none of
the window's files, and the browser's own download folder stays empty.
unreachable: the host finds no window it can start; the browser saves the file itself.

Exits 77 (skipped) when the browser is not installed."""

import argparse
import hashlib
import os
import shutil
import signal
import stat
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browsers  # noqa: E402

SKIPPED = 77


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def browser_files(home):
    return sorted(os.listdir(home.browser_folder))


def row_named(home, name):
    for row in home.list_rows():
        if os.path.basename(row["destination"]) == name:
            return row
    return None


def warm_up(home, browser):
    """Clicks a first link until the window has it: the extension's listener may not be there
    yet, and the first one starts the window. Whatever the browser saved meanwhile goes."""
    for _ in range(6):
        browser.click("#dl1")
        try:
            browsers.wait_for("the first row", lambda: row_named(home, "report-1.bin"), 20)
            return
        except TimeoutError:
            pass
        for name in browser_files(home):
            os.unlink(os.path.join(home.browser_folder, name))
    fail("no click reached the window; the browser saved: %s" % browser_files(home))


def click_to_row(home, browser, site, number):
    """Seconds from the click on link number to its row downloading in the window's list."""
    name = browsers.FILE_NAME if number == 0 else "report-%d.bin" % number
    started = time.monotonic()
    browser.click("#dl%d" % number)
    browsers.wait_for("the row of " + name, lambda: (row_named(home, name) or {}).get(
        "state", "queued") != "queued", 30)
    return time.monotonic() - started


def handover(args, home, site):
    chromium_dir = home.path("chromium")
    report = home.register(args.host, chromium_dir)
    for written in (os.path.join(chromium_dir, "NativeMessagingHosts", "tessel_browser_host.json"),
                    os.path.join(home.path("home"), ".mozilla", "native-messaging-hosts",
                                 "tessel_browser_host.json")):
        check(os.path.isfile(written) and written in report, "not registered: " + written)
    browser = browsers.BROWSERS[args.browser][0](home, args.extension)
    try:
        browser.go(site.page + "/")
        warm_up(home, browser)
        seconds = click_to_row(home, browser, site, 0)
        print("click to row: %.0f ms" % (seconds * 1000))
        for number in range(2, 2 + args.measure):
            print("click to row: %.0f ms" % (click_to_row(home, browser, site, number) * 1000))
        done = browsers.wait_for("the download's end", lambda: (
            row_named(home, browsers.FILE_NAME) or {}).get("state") in ("complete", "failed") and
            row_named(home, browsers.FILE_NAME), 60)
        check(done["state"] == "complete", "the row ended %s: %s" % (done["state"], done["reason"]))
        saved = os.path.join(home.window_folder, browsers.FILE_NAME)
        check(done["destination"] == saved, "saved as %s, not %s" % (done["destination"], saved))
        check(file_sha256(saved) == site.sha256(), "the saved file differs from the server's")

        # The cookie went with the window's requests to the page's origin only.
        ranged = [r for r in site.requests("/files/0") if r["range"]]
        check(ranged, "the window sent no ranged request for the file")
        check(all(not r["cookie"] for r in site.log if r["role"] == "file"),
              "a request to the file's origin carried a cookie")
        check(all(r["referer"] == site.page + "/" for r in ranged),
              "the window's requests lack the page as referrer")
        check(all("tessel/" not in r["agent"] for r in ranged),
              "the window's requests do not carry the browser's User-Agent")
        check(not home.files_containing(site.cookie),
              "the cookie is on disk: %s" % home.files_containing(site.cookie))
        # The browser cancelled and erased its own download.
        try:
            browsers.wait_for("an empty browser folder", lambda: not browser_files(home), 10)
        except TimeoutError:
            fail("the browser's folder holds %s" % browser_files(home))
    finally:
        browser.close()


def unreachable(args, home, site):
    # The host alone, with a "tessel" beside it that ends at once: no window can be had.
    lonely = home.path("lonely")
    os.makedirs(lonely)
    host = os.path.join(lonely, "tessel-browser-host")
    shutil.copy(args.host, host)
    fake = os.path.join(lonely, "tessel")
    asked = os.path.join(lonely, "asked")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\ntouch '%s'\nexit 1\n" % asked)
    os.chmod(fake, stat.S_IRWXU)
    home.register(host, home.path("chromium"))
    browser = browsers.BROWSERS[args.browser][0](home, args.extension)
    try:
        browser.go(site.page + "/")
        saved = os.path.join(home.browser_folder, browsers.FILE_NAME)
        # Until the extension's listener is there, the browser saves the file unasked.
        for _ in range(6):
            browser.click("#dl0")
            try:
                browsers.wait_for("the browser's own download", lambda: browser_files(home) ==
                                  [browsers.FILE_NAME] and file_sha256(saved) == site.sha256(), 60)
            except TimeoutError:
                fail("the browser's folder holds %s" % browser_files(home))
            if os.path.exists(asked):
                break
            os.unlink(saved)
        check(os.path.exists(asked), "the host never tried to start the window")
        check(not home.list_rows(), "a window took the download")
    finally:
        browser.close()


def interrupted(number, frame):
    for other in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(other, signal.SIG_IGN)  # the clean-up is not to be cut short in turn
    raise SystemExit("interrupted by signal %d" % number)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=sorted(browsers.BROWSERS), required=True)
    parser.add_argument("--case", choices=["handover", "unreachable"], required=True)
    parser.add_argument("--measure", type=int, default=0,
                        help="clicks after the first, each timed to its row (handover)")
    parser.add_argument("host")
    parser.add_argument("extension")
    args = parser.parse_args()
    args.host = os.path.abspath(args.host)
    args.extension = os.path.abspath(args.extension)
    absent = browsers.missing(args.browser)
    if absent:
        print("SKIPPED: %s is not installed (scripts/install-deps installs it)" % ", ".join(absent))
        return SKIPPED
    # A test that is interrupted (ctest's time-out, ^C) still ends what it started: the finally.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, interrupted)
    home = browsers.Home(os.path.dirname(args.host))
    try:
        site = browsers.Site()
        try:
            (handover if args.case == "handover" else unreachable)(args, home, site)
        finally:
            site.close()
    finally:
        # The window the host started outlives the host and the browser: it ends here.
        home.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
