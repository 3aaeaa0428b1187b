#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the generated API pages as a reader scans them.

  check_pages.py <html folder>

- every member listed in the summary of a class, struct or namespace page
  has a one-line description (Doxygen writes it as the row after the
  member's row; a deleted member, "=delete", says all there is), not cut short inside a parenthesis (the first sentence
  is the brief: "(e.g. x)" would end it early);
- the namespaces kq::osal and kq::proc have pages, so free functions are
  found without going through Files;
- no page but a header's source listing names an internal type or function;
- Call()'s return type reads as kq_call_result_t, not as the expansion;
- the main page does not link the CMake targets kq::osal, kq::log and
  kq::log_syslog to the namespace page as if they were the namespace
  (docs/mainpage.sed).
Prints one line per finding; exits 1 if there is any.
"""
import glob
import html
import os
import re
import sys

INTERNAL = ("kq_executor_watch", "call_job", "kq_job_of", "kq_queued_job",
            "t_kq_timer", "AllocateJobBlock", "FreeJobBlock", "kq_emplace_tag",
            "AllocatePost", "SubmitPost", "NoteCallThread", "ThreadProc")
NAMESPACE_PAGES = ("namespacekq_1_1osal.html", "namespacekq_1_1proc.html")
MORE = re.compile(r"\s*More\.\.\.$")
ROW = re.compile(r'<tr class="(memitem|memdesc):([0-9a-f]+)[^"]*"[^>]*>(.*?)</tr>', re.S)
TAG = re.compile(r"<[^>]+>")


def text(fragment):
    return " ".join(html.unescape(TAG.sub("", fragment)).split())


def main(folder):
    findings = []
    pages = sorted(glob.glob(os.path.join(folder, "class*.html")) +
                   glob.glob(os.path.join(folder, "struct*.html")) +
                   glob.glob(os.path.join(folder, "namespace*.html")))
    pages = [p for p in pages if not p.endswith("-members.html")]
    if not pages:
        findings.append("no class or namespace pages in " + folder)
    for page in pages:
        body = open(page, encoding="utf-8").read()
        items, described = [], set()
        for kind, anchor, cells in ROW.findall(body):
            if kind == "memitem":
                items.append((anchor, text(cells)))
                continue
            described.add(anchor)
            brief = MORE.sub("", text(cells))
            if brief.count("(") > brief.count(")"):
                findings.append("%s: brief cut short: '%s'" % (os.path.basename(page), brief))
        for anchor, name in items:
            if anchor not in described and not name.endswith("=delete"):
                findings.append("%s: no brief for '%s'" % (os.path.basename(page), name))
    for name in NAMESPACE_PAGES:
        if not os.path.exists(os.path.join(folder, name)):
            findings.append("no namespace page " + name)
    for page in sorted(glob.glob(os.path.join(folder, "*.html"))):
        if page.endswith("_source.html"):
            continue
        body = text(open(page, encoding="utf-8").read())
        for word in INTERNAL:
            if re.search(r"\b%s\b" % word, body):
                findings.append("%s names the internal '%s'" % (os.path.basename(page), word))
    executor = os.path.join(folder, "classkq_1_1osal_1_1kq__executor.html")
    if os.path.exists(executor):
        body = text(open(executor, encoding="utf-8").read())
        if "invoke_result" in body:
            findings.append("kq_executor's page spells out Call()'s return type")
        if not re.search(r"kq_call_result_t< F > Call", body):
            findings.append("kq_executor's page does not show Call() returning kq_call_result_t< F >")
    else:
        findings.append("no page for kq_executor")
    main_page = os.path.join(folder, "index.html")
    if os.path.exists(main_page):
        linked = re.findall(r"<a class=\"el\"[^>]*>(kq::(?:osal|log|log_syslog))</a>",
                            open(main_page, encoding="utf-8").read())
        for name in sorted(set(linked)):
            findings.append("index.html links the CMake target '%s' as a namespace" % name)
    else:
        findings.append("no main page index.html")
    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
