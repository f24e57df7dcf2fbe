"""The board's sound card end to end: the host's aplay, arecord and amixer on
the board as the programs call them, and tracor recording the microphone
beside its pictures and playing its alarm clips, with the card's faults.
Measurements with sox, ffprobe, ffmpeg and numpy (tests/e2e/sound_check.py)."""
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest
import wave

from board import BUILD, BoardTest
from recording import headers, index, recordings
from sound_files import mixer, wav_frames

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = ["/usr/bin/python3", os.path.join(HERE, "sound_check.py")]
RATE = 22050
CTEST_TIMEOUT = 240  # seconds for each ctest entry of this file


def check(*args):
    return subprocess.run(CHECK + [str(a) for a in args], capture_output=True, text=True, check=True,
                          timeout=120).stdout.split()


def tone_raw(path, hz, seconds, amp=8000):
    subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed", "-t", "raw", path,
                    "synth", str(seconds), "sine", str(hz), "vol", str(amp / 32768)], check=True)


def alarm_clips():
    """The clips as the build made them (the recorder's constant data)."""
    with open(os.path.join(BUILD, "recorder", "alarm_clips.cpp")) as f:
        text = f.read()
    clips = {}
    for name, body in re.findall(r"(alarm_clip_\w)_samples\[\d+\] = \{(.*?)\};", text, re.S):
        clips[name[-1]] = b"".join(int(v).to_bytes(2, "little", signed=True) for v in body.split(",") if v.strip())
    return clips


class BoardTools(BoardTest):
    ctest_one_entry = True  # one ctest entry: its checks share one board
    daemon = True

    def test_aplay_arecord_amixer_as_the_programs_call_them(self):
        b = self.board
        work = b.path("nand1", "roadlens")
        tone_raw(os.path.join(work, "t.raw"), 440, 1.3)
        # aplay -M (mmap), as the user interface plays its prompts
        r = b.run("aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "-M", "t.raw")
        self.assertRan(r)
        rate, ch, data = wav_frames(b.path("sound", "0001.wav"))
        with open(os.path.join(work, "t.raw"), "rb") as f:
            src = f.read()
        self.assertEqual((rate, ch), (RATE, 1))
        self.assertEqual(data[:len(src)], src)
        tail = data[len(src):]
        self.assertEqual(tail.strip(b"\0"), b"", "nothing but silence after the samples")
        self.assertLessEqual(len(tail) // 2, RATE // 2, "at most a period of silence")
        stat = subprocess.run(["sox", b.path("sound", "0001.wav"), "-n", "stat"], capture_output=True, text=True)
        rough = re.search(r"Rough\s+frequency:\s+(\d+)", stat.stderr)
        self.assertAlmostEqual(int(rough.group(1)), 440, delta=5, msg=stat.stderr)

        # The mixer: cleared at boot, numids as amixer sets them, on the
        # default control device and on card 0 by its number.
        m = mixer(b)
        self.assertEqual([m[n] for n in (12, 17, 28, 29, 59, 66, 67)], [0, 0, 0, 0, 0, 0, 127])
        for card, numid, v in (((), 17, 19), ((), 28, 1), ((), 29, 1), (("-c", "0"), 59, 1), (("-c", "0"), 66, 1)):
            self.assertRan(b.run("amixer", *card, "-q", "cset", "numid=%d" % numid, str(v)))
        m = mixer(b)
        self.assertEqual([m[n] for n in (17, 28, 29, 59, 66)], [19, 1, 1, 1, 1])
        r = b.run("amixer", "-c", "0", "sget", "ADC PCM")
        self.assertRan(r)
        self.assertIn("Capture 127 [100%]", r.stdout)
        self.assertNotEqual(b.run("amixer", "-c", "1", "-q", "cset", "numid=59", "0").returncode, 0, "one card")

        # The microphone through arecord, then muted by numid 59.
        self.assertRan(b.ctl("mic", "tone", "440"))
        rec = b.sh("arecord -q -D plug:tcc -f S16_LE -r 22050 -c 1 -d 2 -t raw r1.raw && "
                   "amixer -q cset numid=59 0 && arecord -q -D plug:tcc -f S16_LE -r 22050 -c 1 -d 2 -t raw r2.raw")
        self.assertRan(rec)
        r1, r2 = os.path.join(work, "r1.raw"), os.path.join(work, "r2.raw")
        self.assertEqual(os.path.getsize(r1), 2 * RATE * 2)
        self.assertAlmostEqual(float(check("freq", r1, RATE)[0]), 440, delta=1)
        self.assertAlmostEqual(float(check("rms", r1)[0]), -15.0, delta=0.5)  # a -12 dBFS sine
        with open(r2, "rb") as f:
            self.assertEqual(f.read().strip(b"\0"), b"")

        listing = b.ctl("sound").stdout
        self.assertRegex(listing, r"0001 start=\S+ \S+ seconds=1\.[34]\d+ format=S16_LE 22050 Hz 1 ch "
                                  r"volume=0 switches=0,0 program=aplay underruns=\d+")

        # Refusals and faults.
        with tempfile.NamedTemporaryFile(suffix=".wav") as stereo:
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo.name, "synth", "0.2", "sine",
                            "300"], check=True)
            r = b.ctl("mic", "file", stereo.name)
            self.assertEqual(r.returncode, 1)
            self.assertIn("16-bit PCM mono 22050 Hz", r.stderr)
        self.assertRan(b.ctl("sound", "fault", "busy", "playback", "on"))
        r = b.run("aplay", "-q", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "t.raw")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("busy", r.stderr.lower())
        self.assertRan(b.ctl("sound", "fault", "busy", "playback", "off"))


class RecorderSound(BoardTest):
    ctest_one_entry = True  # one drive of about 50 s
    ctest_processors = 2  # tracor records two cameras and the microphone
    daemon = True

    def test_microphone_in_the_files_alarms_and_faults(self):
        b = self.board
        work = b.path("nand1", "roadlens")
        for numid in (59, 66):
            self.assertRan(b.run("amixer", "-q", "cset", "numid=%d" % numid, "1"))
        speech = os.path.join(work, "speech.wav")
        subprocess.run(["espeak-ng", "-w", speech + ".tmp", "the rear camera is on the board"], check=True)
        subprocess.run(["sox", speech + ".tmp", "-r", str(RATE), "-c", "1", "-b", "16", speech], check=True)
        needle = speech + ".s16"
        subprocess.run(["sox", speech, "-t", "raw", needle], check=True)
        self.assertRan(b.ctl("mic", "tone", "1000"))
        # The capture is busy when tracor starts: it opens it again later.
        self.assertRan(b.ctl("sound", "fault", "busy", "capture", "on"))

        plan = [  # (seconds after the drive began, ctl words)
            (3, ("sound", "fault", "busy", "capture", "off")),
            (16, ("sound", "fault", "nodevice", "capture", "on")),
            (18, ("sound", "fault", "nodevice", "capture", "off")),
            (25, ("mic", "file", speech)),
            (29, ("mic", "tone", "1000")),
            (30, ("sound", "fault", "xrun", "capture")),
            (31, ("sound", "fault", "stall", "capture", "1500")),
            (34, ("mic",)),  # the card counted tracor's overrun
        ]
        done = []

        def faults():
            t0 = time.monotonic()
            for at, words in plan:
                time.sleep(max(0, at - (time.monotonic() - t0)))
                done.append((words, b.ctl(*words)))

        t = threading.Thread(target=faults)
        t.start()
        r = b.run("python3", "uipeer.py", "drive", "wait:2", "msg:500:500", "wait:34", "msg:1900:1901=1",
                  "wait:5", "msg:500:501", "wait:3", "end:201", timeout=180)
        t.join()
        self.assertRan(r)
        self.assertEqual([c.returncode for _, c in done], [0] * len(plan), [(w, c.stderr) for w, c in done])
        log = r.stdout
        # Each fault that leaves tracor without a stream has its lines; an
        # overrun and a stall it recovers from have none (the card counts
        # them), and the sound stays in step through all of them (below).
        self.assertIn("[hal_audio] input stream cannot be opened", log)
        self.assertIn("[hal_audio] input stream lost", log)
        self.assertGreaterEqual(log.count("[hal_audio] input stream open again"), 2)
        overruns = re.search(r"capture program=tracor pid=\d+ frames=\d+ overruns=(\d+)", done[-1][1].stdout)
        self.assertTrue(overruns, done[-1][1].stdout)
        self.assertGreaterEqual(int(overruns.group(1)), 1)
        self.assertEqual(mixer(b)[67], 0, "501 muted the microphone")

        files = recordings(b.path("mnt", "SD0"), "NORMAL")
        self.assertTrue(files)
        pcm = os.path.join(b.tmp, "sound.s16")
        total = b""
        for f in files:
            info = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                   "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", f],
                                  capture_output=True, text=True, check=True).stdout.strip()
            self.assertEqual(info, "pcm_s16le,22050,1", f)
            entries, _ = index(f)
            audio = [e[3] for e in entries if e[0].endswith("wb")]
            self.assertEqual(set(audio), {4096}, "%s: audio chunks of two blocks" % f)
            # The pictures' span by their capture times (a loaded host may
            # encode fewer than 30 a second; the sound keeps the clock's pace).
            front = headers(f)
            video_s = (front[-1].ms - front[0].ms) / 1000.0 + 1 / 30.0
            audio_s = sum(audio) / 2 / RATE
            self.assertLess(abs(video_s - audio_s), 0.5, "%s: video %.2f s (%d pictures), sound %.2f s" %
                            (f, video_s, len(front), audio_s))
            raw = subprocess.run(["ffmpeg", "-v", "error", "-i", f, "-map", "0:a", "-f", "s16le", "-"],
                                 capture_output=True, check=True).stdout
            total += raw
        with open(pcm, "wb") as out:
            out.write(total)
        # Voice on from about 2 s to 45 s: the tone between the faults.
        seg = os.path.join(b.tmp, "tone.s16")
        with open(seg, "wb") as out:
            out.write(total[8 * RATE * 2:14 * RATE * 2])
        self.assertAlmostEqual(float(check("freq", seg, RATE)[0]), 1000, delta=2)
        offset, corr = check("find", pcm, needle)
        self.assertGreater(float(corr), 0.9, "the speech is in the recording")
        # After 501 silent blocks keep flowing.
        self.assertEqual(total[-2 * RATE * 2:].strip(b"\0"), b"")

        # The alarm: A's 31 blocks then B's 37, as the clips are.
        played = [l for l in b.ctl("sound").stdout.splitlines() if "program=tracor" in l]
        self.assertEqual(len(played), 1, played)
        number = played[0].split()[0]
        rate, ch, data = wav_frames(b.path("sound", number + ".wav"))
        clips = alarm_clips()
        self.assertEqual(data, clips["a"][:31 * 2048] + clips["b"][:37 * 2048])


if __name__ == "__main__":
    unittest.main()
