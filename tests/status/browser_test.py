#!/usr/bin/python3
"""The status page in a real browser (headless Chromium through Selenium) against a station of
two simulated writers: the page loads, a tile turns to PASS when a board passes and to FAIL with
its reason when one fails, and the page's counters match the database as `kvat log` reads it.
A screenshot of the page is kept in the output folder.

usage: browser_test.py KVAT KVAT_SIM OUTPUT_FOLDER
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

KVAT, KVAT_SIM, OUTPUT = sys.argv[1:4]
LIMIT = 10  # seconds for any one thing to show


def wait_until(what, check, limit=LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def write_recipe(folder):
    image = b"\x5a" * 4096
    with open(os.path.join(folder, "app.bin"), "wb") as f:
        f.write(image)
    with open(os.path.join(folder, "line.toml"), "w") as f:
        f.write('[job]\nname = "browser"\nbaud = 921600\n'
                '[target]\nflash = { address = 0x08000000, size = 0x20000 }\n'
                '[files.app]\npath = "app.bin"\naddress = 0x08000000\n'
                'sha256 = "%s"\n'
                '[[step]]\ndo = "connect"\ntimeout = 1\n'
                '[[step]]\ndo = "write"\nimage = "app"\n' % hashlib.sha256(image).hexdigest())


def start_sim(folder, env, name, extra):
    control = os.path.join(folder, name + ".control")
    sim = subprocess.Popen([KVAT_SIM, "--publish", "--serials", name, "--boards", "none",
                            "--control", control] + extra,
                           env=env, stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(folder, name + ".err"), "w"))
    wait_until(name + "'s control FIFO", lambda: os.path.exists(control))
    return sim, control


def tell(control, line):
    with open(control, "w") as f:
        f.write(line + "\n")


def browser(folder):
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        raise AssertionError("chromium and chromedriver must be on PATH "
                             "(Debian: chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + os.path.join(folder, "chromium"),
                 "--window-size=1600,1000"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(driver_path), options=options)


# Read in one script: the page redraws its tiles on every event.
TILES = """return Array.from(document.querySelectorAll('#tiles .tile')).map(
    t => ({port: t.querySelector('.port').textContent, state: t.dataset.state,
           text: t.innerText}));"""


def tile(driver, writer):
    for t in driver.execute_script(TILES):
        if writer in t["port"]:
            return t
    return None


def tile_state(driver, writer):
    t = tile(driver, writer)
    return t["state"] if t else None


def main():
    folder = tempfile.mkdtemp(prefix="kvat-browser-")
    processes = []
    driver = None
    try:
        write_recipe(folder)
        # Empty machine trees: the station sees the simulated writers and no real port.
        for sub in ("sys", "dev", "run"):
            os.makedirs(os.path.join(folder, sub))
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(folder, "run"),
                   KVAT_SYSFS_ROOT=os.path.join(folder, "sys"),
                   KVAT_DEV_ROOT=os.path.join(folder, "dev"))
        good, good_control = start_sim(folder, env, "KV-GOOD", [])
        bad, bad_control = start_sim(folder, env, "KV-BAD", ["--bad-boards", "verify=1"])
        processes += [good, bad]

        db = os.path.join(folder, "line.db")
        err_path = os.path.join(folder, "kvat.err")
        station = subprocess.Popen(
            [KVAT, "--sim-ports", "--port", "all", "job", "run",
             os.path.join(folder, "line.toml"), "--cycle", "--db", db, "--serve", "0"],
            env=env, stdout=subprocess.DEVNULL, stderr=open(err_path, "w"))
        processes.append(station)

        def url():
            with open(err_path) as f:
                found = re.search(r"status on (http://127\.0\.0\.1:\d+/)", f.read())
            return found.group(1) if found else None
        page = wait_until("the station's address", url)

        driver = browser(folder)
        driver.set_page_load_timeout(LIMIT)
        driver.get(page)
        WebDriverWait(driver, LIMIT).until(
            lambda d: d.find_element(By.ID, "link").text == "LIVE")
        wait_until("both writers waiting", lambda: tile_state(driver, "KV-GOOD") == "waiting"
                   and tile_state(driver, "KV-BAD") == "waiting")
        assert driver.find_element(By.ID, "recipe").text == "Recipe browser"
        loaded_at = driver.execute_script("return performance.timeOrigin")

        tell(good_control, "insert")
        wait_until("a pass", lambda: tile_state(driver, "KV-GOOD") == "passed")
        passed = tile(driver, "KV-GOOD")["text"]
        assert "PASS" in passed and "chip 4b56103200005aa500000001" in passed, passed

        # A chip id of its own: both simulators number their boards alike.
        tell(bad_control, "insert 0 4b5610320000bad000000001")
        wait_until("a failure", lambda: tile_state(driver, "KV-BAD") == "failed")
        failed = tile(driver, "KV-BAD")["text"]
        assert "FAIL" in failed and "verif" in failed.lower(), failed
        rows = driver.execute_script(
            "return Array.from(document.querySelectorAll('#failures tr')).map(r => r.innerText)")
        assert len(rows) == 1 and "write" in rows[0], rows
        assert driver.execute_script("return performance.timeOrigin") == loaded_at, \
            "the page was reloaded"

        counters = {name: int(driver.find_element(By.ID, name).text)
                    for name in ("passed", "failed")}
        log = subprocess.run([KVAT, "--json", "log", "yield", "--db", db], env=env,
                             capture_output=True, text=True, check=True)
        groups = json.loads(log.stdout)["yield"]
        stored = {name: sum(g[name] for g in groups) for name in ("passed", "failed")}
        assert counters == stored == {"passed": 1, "failed": 1}, (counters, stored)
        assert driver.find_element(By.ID, "shift-yield").text == "50.0 %"
        assert driver.find_element(By.ID, "day-yield").text == "50.0 %"

        os.makedirs(OUTPUT, exist_ok=True)
        shot = os.path.join(OUTPUT, "status-page.png")
        driver.save_screenshot(shot)
        assert os.path.getsize(shot) > 0
        print("status page screenshot:", shot)
    finally:
        if driver:
            driver.quit()
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
        for process in reversed(processes):
            try:
                process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
        if os.environ.get("KVAT_KEEP"):
            print("kept", folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
