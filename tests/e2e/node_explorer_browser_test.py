#!/usr/bin/env python3
"""What a person sees on a node's /explorer page, in headless Chromium.

Usage: node_explorer_browser_test.py PATH/TO/vrax-node

Starts the node on a free loopback port over a prepared chain file, opens
/explorer with Selenium and checks the page as rendered: the block count, the
blocks newest first, the coinbase and payment lines, and markup in a
recipient shown as plain text.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

NODE = None
ZEROS = "0" * 64
PICK = "\u26cf\ufe0f"
ARROW = "\u2192"


def block(index, timestamp, transactions, difficulty="0000"):
    return {
        "index": index,
        "timestamp": timestamp,
        "transactions": transactions,
        "previous_hash": ZEROS,
        "nonce": 0,
        "difficulty": difficulty,
        "hash": ("%x" % (index + 10)) * 64,
    }


def coinbase(to, timestamp):
    return {"sender": "coinbase", "recipient": to, "amount": 50, "timestamp": timestamp}


CHAIN = [
    {"index": 0, "timestamp": 1700000000, "transactions": [], "previous_hash": ZEROS,
     "nonce": 0, "hash": ZEROS, "difficulty": "0000"},
    block(1, 1700000600, [
        coinbase("1MinerAddress", 1700000600),
        {"sender": "1AliceAddress", "recipient": "<b>x</b>", "amount": 5,
         "timestamp": 1700000500, "signature": "ab" * 64},
    ]),
    block(2, 1700001200, [coinbase("1MinerAddress", 1700001200)]),
]


class ExplorerInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vrax-browser-")
        data = os.path.join(cls.tmp, "data")
        os.makedirs(data)
        with open(os.path.join(data, "chain.json"), "w", encoding="ascii") as f:
            json.dump(CHAIN, f, ensure_ascii=True)
        with open(os.path.join(data, "mempool.json"), "w", encoding="ascii") as f:
            f.write("[]")
        cls.node = subprocess.Popen(
            [NODE, "--port", "0", "--data-dir", data, "--pages-dir", cls.tmp],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cls.url = cls.read_listening_url()

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless", "--no-sandbox", "--disable-gpu",
                    "--user-data-dir=" + os.path.join(cls.tmp, "profile"),
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--no-first-run", "--disable-dev-shm-usage"):
            options.add_argument(arg)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.set_page_load_timeout(60)

    @classmethod
    def read_listening_url(cls):
        deadline = time.monotonic() + 60
        line = b""
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or cls.node.poll() is not None:
                raise RuntimeError("vrax-node did not start: " +
                                   cls.node.stderr.read().decode(errors="replace"))
            ready, _, _ = select.select([cls.node.stdout], [], [], remaining)
            if ready:
                byte = os.read(cls.node.stdout.fileno(), 1)
                if not byte:
                    continue
                line += byte
        text = line.decode().strip()
        prefix = "listening on "
        if not text.startswith(prefix):
            raise RuntimeError("unexpected first line: " + text)
        return text[len(prefix):]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            cls.node.terminate()
            try:
                cls.node.wait(timeout=30)
            except subprocess.TimeoutExpired:
                cls.node.kill()
                cls.node.wait()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.driver.get(self.url + "/explorer")

    def blocks(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "div.block")

    def test_heading_and_block_count(self):
        self.assertEqual(self.driver.title, "VRAX Block Explorer")
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text,
                         PICK + " VRAX Block Explorer")
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "p").text, "Total Blocks: 3")

    def test_blocks_are_shown_newest_first(self):
        shown = [b.find_element(By.CSS_SELECTOR, ".block-index").text for b in self.blocks()]
        self.assertEqual(shown, ["Block #2", "Block #1", "Block #0"])
        header = self.blocks()[1].find_elements(By.CSS_SELECTOR, ".block-header span")
        self.assertEqual([s.text for s in header],
                         ["Block #1", "bbbbbbbbbbbbbbbbbbbb...", "2023-11-14 22:23:20"])
        genesis = self.blocks()[2]
        self.assertEqual(genesis.find_element(By.CSS_SELECTOR, ".block-hash").text,
                         "0" * 20 + "...")
        self.assertEqual(genesis.find_element(By.CSS_SELECTOR, ".tx").text, "No transactions")

    def test_coinbase_and_payment_lines(self):
        lines = [tx.text for tx in self.blocks()[1].find_elements(By.CSS_SELECTOR, ".tx")]
        self.assertEqual(lines, [
            PICK + " Coinbase " + ARROW + " 1MinerAddress +50 VRAX",
            "1AliceAddress " + ARROW + " <b>x</b> 5 VRAX",
        ])
        amount = self.blocks()[1].find_element(By.CSS_SELECTOR, ".tx .amount")
        self.assertEqual(amount.text, "+50 VRAX")

    def test_markup_in_a_recipient_is_shown_as_text(self):
        payment = self.blocks()[1].find_elements(By.CSS_SELECTOR, ".tx")[1]
        recipient = payment.find_element(By.CSS_SELECTOR, ".recipient")
        self.assertEqual(recipient.text, "<b>x</b>")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".tx b"), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: node_explorer_browser_test.py PATH/TO/vrax-node")
    NODE = sys.argv.pop(1)
    unittest.main(verbosity=2)
