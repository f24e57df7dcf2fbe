"""KS X 1001 code points to Unicode through the C library's iconv (EUC-KR).

Shared by the table generator and the font build step, so neither carries a
table of its own."""
import ctypes
import ctypes.util

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                        ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
_libc.iconv_close.argtypes = [ctypes.c_void_p]

_ICONV_ERROR = ctypes.c_size_t(-1).value


class EucKr:
    def __init__(self):
        self._cd = _libc.iconv_open(b"UTF-32LE", b"EUC-KR")
        if self._cd in (None, _ICONV_ERROR):
            raise OSError("iconv has no EUC-KR")

    def close(self):
        _libc.iconv_close(self._cd)

    def code_point(self, first, second):
        """The Unicode code point of the two bytes, or None when iconv has none."""
        _libc.iconv(self._cd, None, None, None, None)  # reset the state
        src = bytes([first, second])
        inbuf = ctypes.c_char_p(src)
        inleft = ctypes.c_size_t(2)
        out = ctypes.create_string_buffer(16)
        outbuf = ctypes.cast(out, ctypes.c_char_p)
        outleft = ctypes.c_size_t(16)
        r = _libc.iconv(self._cd, ctypes.byref(inbuf), ctypes.byref(inleft), ctypes.byref(outbuf), ctypes.byref(outleft))
        if r == _ICONV_ERROR or inleft.value != 0 or 16 - outleft.value != 4:
            return None
        return int.from_bytes(out.raw[:4], "little")
