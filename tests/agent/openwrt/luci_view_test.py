#!/usr/bin/python3
"""The LuCI view in headless Chromium, against a stand-in of the LuCI calls it uses that answers
from recorded `zq ctl rpcd` replies. Checks that the state and the locations show, that a
location name holding markup is shown as text, and that no script error is logged. Keeps a
screenshot (ZQ_ARTIFACT_DIR, else the build directory). Exit status 77: no browser here."""
import json
import os
import shutil
import sys
import tempfile
import threading
import http.server
import functools

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
VIEW = os.path.join(ROOT, "packaging/openwrt/www/luci-static/resources/view/quorvelle/status.js")
EVIL = "<img src=x onerror=\"window.pwned=1\">"

# As `zq ctl rpcd status`, `locations` and `settings` print them.
REPLIES = {
    "status": {"ok": True, "data": {"state": "connected", "reason": None, "location": "Frankfurt",
                                    "plan": "pro", "linked": True, "tunnel": {"mtu": 1420},
                                    "road": "udp", "v": 1}},
    "locations": {"ok": True, "data": {"locations": [
        {"city": "Frankfurt", "country": "DE", "id": "fra", "live": True, "min_tier": "free"},
        {"city": EVIL, "country": "XX", "id": "bad", "live": True, "min_tier": "free"}],
        "tier": "pro"}},
    "settings": {"ok": True, "data": {"auto_switch": True, "dns": "default", "hops": "automatic",
                                      "network_aware": True, "remote_available": True,
                                      "remote_location": False, "rotation": "automatic"}},
}


def main():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        return 77
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        return 77
    site = tempfile.mkdtemp(prefix="zq-luci-")
    shutil.copy(os.path.join(HERE, "luci_stub.html"), os.path.join(site, "index.html"))
    shutil.copy(VIEW, os.path.join(site, "status.js"))
    with open(os.path.join(site, "replies.js"), "w") as f:
        f.write("window.REPLIES = " + json.dumps(REPLIES) + ";\n")
    with open(os.path.join(site, "index.html")) as f:
        page = f.read().replace("<body>", "<body><script src=\"replies.js\"></script>", 1)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(page)
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    handler = functools.partial(Quiet, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    opts = Options()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        opts.add_argument(a)
    opts.binary_location = shutil.which("chromium")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
    failures = []
    try:
        driver.get("http://127.0.0.1:%d/index.html" % server.server_address[1])
        WebDriverWait(driver, 20).until(
            lambda d: d.execute_script("return window.viewReady || window.viewError !== null"))
        err = driver.execute_script("return window.viewError")
        if err:
            failures.append("view failed: " + err)
        status = driver.find_element(By.ID, "quorvelle-status").text
        for want in ("connected", "Frankfurt", "pro", "udp"):
            if want not in status:
                failures.append("status lacks %r: %r" % (want, status))
        locations = driver.find_element(By.ID, "quorvelle-locations")
        if EVIL not in locations.text:
            failures.append("the markup name is not shown as text: %r" % locations.text)
        if driver.find_elements(By.CSS_SELECTOR, "#maincontent img"):
            failures.append("a location name became an element")
        if driver.execute_script("return window.pwned === 1"):
            failures.append("a location name ran script")
        severe = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        if severe:
            failures.append("script errors: %r" % severe)
        out = os.environ.get("ZQ_ARTIFACT_DIR") or os.environ.get("ZQ_BUILD_DIR") or site
        os.makedirs(out, exist_ok=True)
        driver.save_screenshot(os.path.join(out, "luci_view.png"))
    finally:
        driver.quit()
        server.shutdown()
        shutil.rmtree(site, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
