"""Long names in the real window over the real core: a song whose name takes
the whole 255 bytes of a Linux file name is transcribed (its score's name is
cut to fit), its card keeps the name on one line with an ellipsis, and a long
unbroken error text, in a failed job's card and in the notice, wraps inside
its box: nothing makes the screen scroll sideways."""
import os
import shutil

from conftest import onboarded_home
from lirra_page import box_of, crop, record
from songs import chord_and_melody

# 255 bytes without a blank, as names made by programs often are.
LONG_NAME = ("Live_at_the_Philharmonie_" * 11)[:251] + ".wav"

# Every box the screen's layout is made of, with what overflows it sideways.
LAYOUT = """
    const col = document.querySelector('.view-col');
    const right = (e) => e.getBoundingClientRect().right;
    const boxes = [...document.querySelectorAll('.notice, article.job, .job-error, .job-head')];
    return {
      page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
      content: [document.querySelector('.content').scrollWidth, document.querySelector('.content').clientWidth],
      column: [col.scrollWidth, col.clientWidth],
      window: window.innerWidth,
      columnRight: right(col),
      past: boxes.filter((e) => right(e) > right(col) + 0.5 || e.scrollWidth > e.clientWidth)
                 .map((e) => e.className),
    };"""


def assert_no_sideways_scrolling(page, what):
    layout = page.js(LAYOUT)
    record(f"{what}: column scroll width / client width", f"{layout['column'][0]} / {layout['column'][1]}")
    assert layout["page"][0] <= layout["page"][1], (what, layout)
    assert layout["content"][0] <= layout["content"][1], (what, layout)
    assert layout["column"][0] <= layout["column"][1], (what, layout)
    assert layout["columnRight"] <= layout["window"], (what, layout)
    assert layout["past"] == [], (what, layout)


def lines_of(page, css):
    """How many lines the element's text takes."""
    return page.js("""const e = document.querySelector(arguments[0]);
                      const s = getComputedStyle(e);
                      return Math.round(e.getBoundingClientRect().height / parseFloat(s.lineHeight === 'normal'
                        ? parseFloat(s.fontSize) * 1.2 : s.lineHeight));""", css)


def test_a_long_named_song_and_long_errors_stay_inside_their_boxes(start, tmp_path):
    home = onboarded_home(tmp_path, splitMode="song")
    assert len(LONG_NAME.encode()) == 255
    music = tmp_path / "music"
    song = music / LONG_NAME
    shutil.copyfile(chord_and_melody(str(music), "song"), song)
    # A pipe by the same kind of name: the engine cannot read it and names it
    # in its error.
    pipe = music / ("Broken" + LONG_NAME[7:])
    os.mkfifo(pipe)
    page = start("long-names", home=home)
    page.wait_ready()

    page.app.drop([str(song)])
    page.wait_until(lambda: page.exists(".job .job-status.done") or page.exists(".job .job-status.error"), 120,
                    "the transcription to finish")
    card = page.js("""const a = document.querySelector('article.job');
                      const n = a.querySelector('.job-name'), head = a.querySelector('.job-head');
                      return {status: a.querySelector('.job-status').textContent.trim(),
                              error: a.querySelector('.job-error')?.textContent ?? null,
                              name: n.textContent, cut: n.scrollWidth > n.clientWidth,
                              share: n.getBoundingClientRect().width / head.getBoundingClientRect().width,
                              height: n.getBoundingClientRect().height,
                              lineHeight: parseFloat(getComputedStyle(n).fontSize) * 1.5};""")
    assert card["status"] == "done", card
    assert card["name"] == LONG_NAME
    # One line cut with an ellipsis, at most 40 % of the head row.
    assert card["cut"] and card["share"] <= 0.4 + 1e-3 and card["height"] < card["lineHeight"], card
    job = home.output / "job-1"
    base = LONG_NAME[:-4]
    assert sorted(os.listdir(job)) == sorted([base + ".mid", base[:246] + ".musicxml", "source.wav", "notes.mid"])

    page.app.drop([str(pipe)])
    page.wait_until(lambda: page.exists("article.job.failed .job-error"), 60, "the failed job's error")
    error = page.text("article.job.failed .job-error")
    assert error == f"opening {pipe}", error
    assert lines_of(page, "article.job.failed .job-error") >= 3
    assert_no_sideways_scrolling(page, "failed job")

    # Saving into a folder that is not there: the notice quotes the long path.
    dest = tmp_path / ("Missing_" + LONG_NAME[8:-4]) / (base + ".mid")
    page.app.answer_dialogs([str(dest)])
    page.click("Save MIDI…")
    notice = page.wait_until(lambda: (page.notice() or "").startswith("could not write ") and page.notice(), 20,
                             "the failed save's notice")
    assert notice.startswith(f"could not write {dest}: "), notice
    assert lines_of(page, ".notice > span:first-child") >= 3
    assert page.js("""const n = document.querySelector('.notice');
                      const x = n.querySelector('.dismiss').getBoundingClientRect();
                      return x.right <= n.getBoundingClientRect().right && x.width > 0;""")
    assert_no_sideways_scrolling(page, "failed save")
    page.js("document.querySelector('article.job.failed').scrollIntoView({block: 'end'})")
    shot = page.screenshot("long-names")
    crop(shot, box_of(page.app, ".notice"), "long-names-notice")
    crop(shot, box_of(page.app, "article.job.failed"), "long-names-failed-card")
    assert page.app.page_errors() == []
