"""The page in the real window over the real core: the start-up chain, the
frame with its sidebar and theme, the engine's state in the footer, a notice
from a drop through the real drop handler, the update bar and the "Update
needed" overlay from a real update service on 127.0.0.1; the page reports no
error and no policy violation."""
import json

import pytest

from conftest import Home, onboarded_home
from lirra_loopback import RouteServer
from lirra_page import box_of, crop
from lirra_window import artefacts_dir

DROP_HINT = "Drop audio files (mp3, wav, flac, m4a, ogg)."


def theme(page):
    return page.js("""
        const root = getComputedStyle(document.documentElement);
        const body = getComputedStyle(document.body);
        const side = document.querySelector('aside.sidebar');
        return {
          accent: root.getPropertyValue('--accent').trim(),
          bg: root.getPropertyValue('--bg').trim(),
          font: root.fontFamily,
          scheme: root.colorScheme,
          bodyBackground: body.backgroundColor,
          bodyColour: body.color,
          bodyOverflow: body.overflow,
          sidebarWidth: side.getBoundingClientRect().width,
          sidebarBackground: getComputedStyle(side).backgroundColor,
          pageScrolls: document.documentElement.scrollHeight > window.innerHeight,
        };""")


def test_the_page_starts_against_the_core_and_shows_the_frame(start, tmp_path):
    home = onboarded_home(tmp_path, splitMode="song")
    page = start("frame", home=home)
    page.wait_ready()

    assert page.text(".brand-name") == "Quorvel Lirra"
    assert page.texts("nav .nav-item span:first-of-type") == ["MIDI", "Stems"]
    assert page.texts(".bottom .nav-item") == ["Settings"]
    assert page.texts(".nav-item.active") == ["MIDI"]
    # Empty job lists: neither a live dot nor a count.
    assert not page.exists(".nav-item .live-dot") and not page.exists(".nav-item .count")
    assert page.text(".view-title") == "MIDI"
    assert page.text(".dropzone .dz-title") == "Drop a song anywhere"
    # The stored split mode came through the start-up chain.
    assert page.text(".dropzone .dz-sub:last-child") == "The whole mix is transcribed as one part."
    assert not page.exists(".wizard, .update-overlay, .update-bar, .notice")

    look = theme(page)
    assert look["accent"].lower() == "#6d4fc4" and look["bg"].lower() == "#16141c", look
    assert look["bodyBackground"] == "rgb(22, 20, 28)", look
    assert look["bodyColour"] == "rgb(233, 230, 240)", look
    assert look["sidebarBackground"] == "rgb(30, 27, 39)", look
    assert look["sidebarWidth"] == 216, look
    assert "Segoe UI" in look["font"] and look["scheme"] == "dark", look
    assert look["bodyOverflow"] == "hidden" and not look["pageScrolls"], look

    shot = page.screenshot("frame")
    crop(shot, box_of(page.app, "aside.sidebar"), "frame-sidebar")

    # The screens follow the sidebar.
    page.nav("Stems")
    page.wait_until(lambda: page.text(".view-title") == "Stems", 10, "the Stems screen")
    assert page.texts(".nav-item.active") == ["Stems"]
    page.click("Settings")
    page.wait_until(lambda: page.exists(".settings-page"), 10, "the Settings screen")
    assert page.texts(".nav-item.active") == ["Settings"]
    page.nav("MIDI")
    page.wait_until(lambda: page.text(".view-title") == "MIDI", 10, "the MIDI screen")

    assert page.app.page_errors() == []
    page.app.close_window()
    assert page.app.wait_exit(30) == 0


def test_a_drop_without_audio_shows_the_hint_until_dismissed(start, tmp_path):
    home = onboarded_home(tmp_path)
    notes = tmp_path / "notes.txt"
    notes.write_text("not a song")
    page = start("notice", home=home)
    page.wait_ready()

    page.app.drop([str(notes)])
    page.wait_until(lambda: page.notice() == DROP_HINT, 15, "the drop hint")
    assert page.texts(".nav-item .count") == []  # nothing was submitted
    shot = page.screenshot("notice")
    crop(shot, box_of(page.app, ".notice"), "notice-crop")

    page.click("✕", within="notice")
    page.wait_until(lambda: page.notice() is None, 10, "the notice to go")
    assert page.app.page_errors() == []


UPDATE_CASES = [
    # name, manifest, what shows
    ("update-bar", {"latest": "99.0.0", "minSupported": None, "url": "https://quorvel.invalid/get",
                    "notes": "Faster exports"}, "bar"),
    ("update-overlay", {"latest": "99.0.0", "minSupported": "98.0.0", "url": "https://quorvel.invalid/get",
                        "notes": "Security fix"}, "overlay"),
]


@pytest.mark.parametrize("name,manifest,shows", UPDATE_CASES, ids=[c[0] for c in UPDATE_CASES])
def test_the_update_check_shows_the_bar_or_the_overlay(start, tmp_path, name, manifest, shows):
    home = Home(tmp_path / "home")
    home.write_settings(checkUpdates=True)
    if shows == "bar":
        home.mark_onboarded()  # the overlay case keeps the first start: the overlay hides the wizard
    body = json.dumps(manifest).encode()
    with RouteServer({"/api/updates/lirra": (200, body, "application/json")}) as service:
        page = start(name, home=home, env={"QUORVEL_API_BASE": service.base})
        page.wait_ready()
        if shows == "bar":
            page.wait_until(lambda: page.exists(".update-bar"), 20, "the update bar")
            assert page.text(".update-bar > span") == "Version 99.0.0 is available : Faster exports."
            assert not page.exists(".update-overlay")
            shot = page.screenshot(name)
            crop(shot, box_of(page.app, ".update-bar"), name + "-crop")
            page.click("Later", within="update-bar")
            page.wait_until(lambda: not page.exists(".update-bar"), 10, "the bar to go")
        else:
            page.wait_until(lambda: page.exists(".update-overlay"), 20, "the overlay")
            assert page.text(".update-card h3") == "Update needed"
            assert "(Security fix)" in page.text(".update-card p")
            # A required update hides the wizard and the bar.
            assert not page.exists(".wizard") and not page.exists(".update-bar")
            shot = page.screenshot(name)
            crop(shot, box_of(page.app, ".update-card"), name + "-crop")
        assert any(p.startswith("/api/updates/lirra?platform=linux") for p in service.paths()), service.requests
        assert page.app.page_errors() == []
    assert (artefacts_dir() / f"{name}.png").is_file()
