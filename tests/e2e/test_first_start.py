"""First start with empty data folders: the first-run wizard shows, and
skipping it with usage statistics unticked saves the settings and the
first-run marker; the web service hears that statistics were switched off
and nothing after that."""
import time

from lirra_page import find_app_file, go, saved_settings, shot, skip_wizard, switch_row, wait_until


def test_skipping_the_wizard_with_statistics_off_saves_and_stops_usage_uploads(launch, api, tmp_path):
    app = launch(tmp_path / "home", "first-start")
    app.wait_for(".wizard-overlay .wizard", timeout=30)
    assert find_app_file(tmp_path / "home", "onboarded") is None
    shot(app, "01-wizard-on-first-start")

    skip_wizard(app, analytics=False)
    shot(app, "02-after-skip")

    saved = wait_until(lambda: (lambda s: s if s and s.get("analytics") is False else None)(
        saved_settings(tmp_path / "home")), 10, "analytics false in settings.json")
    assert saved["splitMode"] == "stems" and saved["gpu"] == "auto" and saved["checkUpdates"] is True
    marker = wait_until(lambda: find_app_file(tmp_path / "home", "onboarded"), 10, "the first-run marker")
    assert open(marker).read() == "1"

    # The switch-off note goes out at once, as the last event of its upload.
    batches = wait_until(lambda: [b for b in api.usage_batches() if "analytics_off" in b[1]], 15,
                         "the usage upload with analytics_off")
    assert len(batches) == 1, batches
    off_request, events = batches[0]
    assert events[-1] == "analytics_off", events

    # Use the app on: open the Settings screen (a usage event when statistics
    # are on), come back, then close the window (the closing event).
    go(app, "Settings")
    app.wait_for(".settings-page", timeout=10)
    shot(app, "03-settings-statistics-off")
    assert not switch_row(app, "Share anonymous usage statistics").is_selected()
    go(app, "MIDI")
    time.sleep(2)
    assert app.page_errors() == []
    app.close_window()
    assert app.wait_exit(30) == 0

    after = [r for r in api.log() if r.at > off_request.at]
    assert after == [], f"requests after the switch-off note: {after}"
