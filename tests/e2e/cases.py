"""Lists the scenarios of this folder for ctest, one line each:
NAME|TIMEOUT|PROCESSORS, where NAME is what `python3 -m unittest` runs.

Every test_*.py is imported and each unittest class defined in it is listed:
as one entry when it says `ctest_one_entry = True` (its checks share one
board, or it is a single scenario), else one entry per test method. A file's
CTEST_TIMEOUT bounds each of its entries (300 s when it names none); a
class's `ctest_processors` is the number of cores it keeps busy (1 unless
told)."""
import importlib
import inspect
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def cases():
    loader = unittest.TestLoader()
    for file in sorted(os.listdir(HERE)):
        if not (file.startswith("test_") and file.endswith(".py")):
            continue
        name = file[:-3]
        module = importlib.import_module(name)
        timeout = getattr(module, "CTEST_TIMEOUT", 300)
        for _, cls in inspect.getmembers(module, inspect.isclass):
            if cls.__module__ != name or not issubclass(cls, unittest.TestCase):
                continue
            methods = loader.getTestCaseNames(cls)
            if not methods:
                continue
            processors = getattr(cls, "ctest_processors", 1)
            prefix = "%s.%s" % (name, cls.__name__)
            if getattr(cls, "ctest_one_entry", False):
                yield prefix, timeout, processors
            else:
                for method in methods:
                    yield "%s.%s" % (prefix, method), timeout, processors


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    for case in cases():
        print("%s|%d|%d" % case)
