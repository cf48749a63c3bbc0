#!/usr/bin/python3
"""One headless Chromium session against the status page, for what only a browser shows: the
page's script runs without an error, the pairing section follows the link state, the location
buttons follow the plan, a click and the settings form change the router's files, a script
button shows the script, and a hostile city name stays text. Waits on page elements, never on
fixed sleeps. Saves a light and a dark screenshot.

    portal_browser.py <page url> <state dir> <facts.json> <artifact dir>

Run by test_portal.py inside the bed's LAN namespace; exit status 0 when every check passes."""

import json
import os
import sys
import tempfile
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT_S = 15


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write_json(path, value):
    tmp = path + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def main():
    url, state, facts_path, artifacts = sys.argv[1:5]
    profile = tempfile.mkdtemp(prefix="zq-portal-chromium-")
    host = urllib.parse.urlsplit(url).hostname
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1000,1600", "--user-data-dir=" + profile,
                # The LAN namespace has no way out: nothing may wait on a proxy lookup, an
                # update check or any other background request.
                "--no-proxy-server", "--disable-background-networking", "--disable-sync",
                "--disable-component-update", "--disable-default-apps", "--disable-extensions",
                "--no-first-run", "--dns-prefetch-disable", "--no-zygote",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE " + host,
                "--disable-features=Translate,OptimizationHints,MediaRouter"):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    wait = WebDriverWait(driver, WAIT_S)
    el = lambda i: driver.find_element(By.ID, i)  # noqa: E731
    try:
        driver.get(url)
        wait.until(lambda d: el("sub").text == "not linked to an account yet")
        wait.until(lambda d: len(el("locs").find_elements(By.TAG_NAME, "button")) == 5)

        # Unlinked with a code: the pairing section shows the code and the text without it.
        check(el("pair").is_displayed(), "pairing section hidden while unlinked")
        check(el("paircode").text == "QV7-42K", "pairing code: " + el("paircode").text)
        check(el("pairwarn").text == "Open the app and enter it", "pair text: " + el("pairwarn").text)

        # Location buttons: Smart first and current; premium on a pro plan and offline disabled.
        buttons = el("locs").find_elements(By.TAG_NAME, "button")
        by_id = {b.get_attribute("data-id"): b for b in buttons}
        check(buttons[0].get_attribute("data-id") == "smart", "smart is not first")
        check("current" in buttons[0].get_attribute("class"), "smart not marked current")
        small = lambda i: by_id[i].find_element(By.TAG_NAME, "small").text  # noqa: E731
        check(not by_id["tyo"].is_enabled(), "premium row enabled on a pro plan")
        check(small("tyo").endswith(" · premium"), "premium small text: " + small("tyo"))
        check(not by_id["par"].is_enabled(), "offline row enabled")
        check(small("par").endswith(" · offline"), "offline small text: " + small("par"))
        check(by_id["fra"].is_enabled(), "free live row disabled")

        # A hostile city name is shown as text and its handler never runs.
        hostile = by_id["xss"].find_element(By.TAG_NAME, "span").text
        check(hostile == '<img src=x onerror="window.__xss=1">', "city shown as: " + hostile)
        check(not driver.find_elements(By.CSS_SELECTOR, "#locs img"), "markup from a city name")
        check(driver.execute_script("return window.__xss === undefined"), "handler ran")

        driver.save_screenshot(os.path.join(artifacts, "status_page_light.png"))
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        check(driver.execute_script(
            "return matchMedia('(prefers-color-scheme: dark)').matches"), "dark scheme not applied")
        driver.save_screenshot(os.path.join(artifacts, "status_page_dark.png"))

        # A click on fra writes desired-location. The page renders its list again on each
        # status poll, so the button found may be replaced before the click lands: find it anew.
        def click_fra(d):
            try:
                d.find_element(By.CSS_SELECTOR, '#locs button[data-id="fra"]').click()
                return True
            except StaleElementReferenceException:
                return False
        wait.until(click_fra)
        wait.until(lambda d: read(os.path.join(state, "desired-location")) == "fra")

        # Saving the settings changes zq.conf and says so.
        Select(el("set-hops")).select_by_value("always")
        el("save").click()
        wait.until(lambda d: el("settings-msg").text == "Saved.")
        check("Hops = always\n" in (read(os.path.join(state, "zq.conf")) or ""), "zq.conf unchanged")

        # The Named devices button shows the script.
        driver.find_element(By.CSS_SELECTOR, 'button[data-mode="devices"]').click()
        wait.until(lambda d: ':global zqLAN "devices"' in el("script").text)

        # Linked: the pairing section hides, whatever the code.
        facts = json.loads(read(facts_path))
        facts["linked"] = True
        write_json(facts_path, facts)
        wait.until(lambda d: d.execute_script(
            "return fetch('/status').then(r => r.json()).then(s => s.linked)"))
        driver.refresh()
        wait.until(lambda d: el("sub").text == "linked and managed by your account")
        check(not el("pair").is_displayed(), "pairing section shown while linked")

        # The page asks for no favicon; the browser does, and the server answers 404.
        errors = [e for e in driver.get_log("browser")
                  if e.get("level") == "SEVERE" and "favicon.ico" not in e.get("message", "")]
        check(not errors, "script errors: %r" % errors)
    finally:
        driver.quit()
    print("browser checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
