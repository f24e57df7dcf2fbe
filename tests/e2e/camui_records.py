#!/usr/bin/env python3
"""Reads camui's stored records with Python's struct module, written from
their documented layouts alone (it shares no code with the program):

  sysenv.cfg    the 32-bit magic 0x3DA9F15E, then SysInfo (232 bytes)
  NAND          TinyStorage at byte 93323264, BootStorage 2048 bytes later,
                1024 bytes each, both starting with "VEXA"

As a program: camui_records.py sysenv FILE | nand IMAGE  (one "name value"
line per field)."""
import struct
import sys

SYSENV_MAGIC = 0x3DA9F15E
SYSENV = struct.Struct("<I3i31i8x8i4xi6d")
assert SYSENV.size == 236
SYSINFO_INTS = ("versionMajor versionMinor noParking micMute fFrame fSharp fShade fBright rFrame rSharp rShade "
                "rBright rLocation mmc_ratio speakerVolume alarmOnSwitch cutVoltage parkingTime hotTempLevel "
                "offTempLevel lcdOffTime uiTheme menuHide fLed rLed motion parkSensitive driveSensitive ldwsOnOff "
                "ldwsSpeed parkRearRec").split()
SYSINFO_LDWS = ("ldwsCalibrated ldwsOnSwitch TopHLineYPoint BottomHLineYPoint lTireXPoint rTireXPoint ldwsOffsetX "
                "ldwsOffsetY").split()

TINY_OFFSET, BOOT_OFFSET = 93323264, 93325312
TINY = struct.Struct("<4s13i6di")
TINY_INTS = ("language utcOffset ispMajorVersion ispMinorVersion ldwsCalibrated ldwsOnSwitch TopHLineYPoint "
             "BottomHLineYPoint lTireXPoint rTireXPoint ldwsOffsetX ldwsOffsetY mmc_ratio").split()
BOOT = struct.Struct("<4sii20i")


def sysenv(data):
    """The fields of a sysenv.cfg, or None when it is not a valid one."""
    if len(data) < SYSENV.size:
        return None
    v = SYSENV.unpack_from(data)
    if v[0] != SYSENV_MAGIC or tuple(v[1:4]) != (66, 49, 48):
        return None
    out = dict(zip(SYSINFO_INTS, v[4:35]))
    out.update(zip(SYSINFO_LDWS, v[35:43]))
    out["touchCalibrated"] = v[43]
    out["touchCoef"] = list(v[44:50])
    return out


SYSINFO_DEFAULTS = dict(zip(SYSINFO_INTS, [0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 2, 0, 3, 1, 1, 1, 1, 2, 1, 1, 1,
                                            3, 2, 2, 0, 1, 1]))
SYSINFO_DEFAULTS.update(zip(SYSINFO_LDWS, [0, 0, 136, 206, 100, 300, 5, 5]))


def sysenv_bytes(**fields):
    """A valid sysenv.cfg: the documented defaults with `fields` changed."""
    v = dict(SYSINFO_DEFAULTS, touchCalibrated=0, touchCoef=[1.0] * 6)
    v.update(fields)
    return SYSENV.pack(SYSENV_MAGIC, 66, 49, 48, *[v[k] for k in SYSINFO_INTS], *[v[k] for k in SYSINFO_LDWS],
                       v["touchCalibrated"], *v["touchCoef"])


def tiny(image):
    v = TINY.unpack_from(image, TINY_OFFSET)
    out = {"magic": v[0]}
    out.update(zip(TINY_INTS, v[1:14]))
    out["touchCoef"] = list(v[14:20])
    out["uiTheme"] = v[20]
    return out


def boot(image):
    v = BOOT.unpack_from(image, BOOT_OFFSET)
    return {"magic": v[0], "bootCounter": v[1], "count": v[2], "times": list(v[3:23])}


def main(argv):
    if len(argv) != 2 or argv[0] not in ("sysenv", "nand"):
        print(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    if argv[0] == "sysenv":
        fields = sysenv(data)
        if fields is None:
            print("invalid")
            return 1
    else:
        fields = {"tiny." + k: v for k, v in tiny(data).items()}
        fields.update({"boot." + k: v for k, v in boot(data).items()})
    for k, v in fields.items():
        print(k, " ".join(str(x) for x in v) if isinstance(v, list) else v.decode() if isinstance(v, bytes) else v)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
