"""The examples run and leave the handle registry as they found it."""

import subprocess
import sys

from conftest import ROOT


def test_quickstart_runs_end_to_end():
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "equal: True" in out
    assert "overlaps the original in 256 of 256 segments" in out
    assert out.rstrip().endswith("All handles released: 0 left over.")


def test_cleanup_finds_words_of_a_real_vocabulary_under_noise():
    # The example installs its word list (english-words, from PyPI) when missing.
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "cleanup.py")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert any(line.startswith("20,000 words of 1,024 segments encoded") for line in lines)
    assert any(line.startswith("word kept in 1/4 of the segments: 100.0% right") for line in lines)
    assert any(line.startswith("word kept in 1/16 of the segments: 100.0% right") for line in lines)


def test_languages_of_real_words_are_told_apart():
    # The example installs its word lists (wordfreq, from PyPI) when missing;
    # the fast mode trains on fewer words and leaves torchhd's column out.
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "languages_real.py"), "--fast",
                             "--skip-torchhd"], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    rows = {line[:22].strip(): line[22:].split() for line in result.stdout.splitlines()
            if line.startswith(("hv ", "exact"))}
    assert set(rows) == {"hv centroid", "hv retrained", "exact counts"}
    accuracy = {name: (float(cells[0].rstrip("%")), float(cells[1].rstrip("%")))
                for name, cells in rows.items()}
    # Twelve languages: chance is 8%. Hashing the trigrams into 256 segments
    # stays within a few points of their exact counts; retraining beats both.
    words, phrases = accuracy["hv centroid"]
    assert words > accuracy["exact counts"][0] - 5 and phrases > accuracy["exact counts"][1] - 5
    assert accuracy["hv retrained"][0] > words and accuracy["hv retrained"][1] > phrases


def test_the_capacity_study_finds_capacity_growing_with_the_segments():
    # The quick mode measures the three smallest models with fewer trials
    # and writes nothing.
    result = subprocess.run([sys.executable, str(ROOT / "docs" / "capacity.py"), "--quick"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    rows = [line.split("|")[1:-1] for line in result.stdout.splitlines()
            if line.startswith("| MODEL_")]
    assert [row[0].strip() for row in rows] == ["MODEL_64K_8BIT", "MODEL_1M_10BIT",
                                                "MODEL_16M_12BIT"]
    random_selection = [int(row[2].replace(",", "")) for row in rows]
    # About C/13 items of C segments: each member keeps C/k segments, which
    # must stand above the best chance overlap among 1,000 items.
    for held, segments in zip(random_selection, (256, 1024, 4096)):
        assert segments / 20 < held < segments / 8
    # The majority holds more than random selection; counts hold everything.
    majority = [row[3].strip() for row in rows]
    assert all(m == "at least 500" or int(m.replace(",", "")) > 2 * r
               for m, r in zip(majority, random_selection))
    assert all(row[4].strip() == "at least 500" for row in rows)


def test_digits_and_a_numeric_table_are_classified():
    result = subprocess.run([sys.executable, "-W", "ignore", str(ROOT / "examples" / "classify.py"),
                             "--skip-torchhd"], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    accuracy = {line[:15].strip(): float(line[49:58].strip().rstrip("%"))
                for line in result.stdout.splitlines() if " hv, " in line}
    # 95.1% and 94.4% here; torchhd's MAP recipe gets 94.0% and 91.6%.
    assert set(accuracy) == {"digits", "breast cancer"}
    assert accuracy["digits"] >= 93 and accuracy["breast cancer"] >= 92


def test_memory_service_example_stores_and_answers():
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "memory_service.py")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "the same record made here: equal" in out
    # The nearest stored chunk to dollar * Mexico / USA is the peso.
    lines = out.splitlines()
    first = lines[lines.index("  what is the dollar of Mexico? the chunks nearest to dollar * Mexico / USA:") + 1]
    assert first.endswith("✨:🔗world,🌱peso  (a value of Mexico)")
    assert "a reader may not write: PermissionDenied" in out
    assert "Sweden after the restart: 🐙{country:(✨:🔗world,🌱sweden)" in out


def test_set_game_finds_every_set_through_the_service():
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "set_game.py"), "--deals", "10"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == ("attributes (from the schema): colour red/purple/green; shape oval/diamond/squiggle; "
                        "shading solid/striped/outlined; number one/two/three")
    assert "  read back exactly; sets found: (1, 2, 11) (brute force: (1, 2, 11))" in lines
    # Cards and sets decoded from vectors only agree with brute force on every deal.
    assert any(line.startswith("10 deals, ") and line.endswith("agrees with brute force on 10 of 10 deals")
               for line in lines)
