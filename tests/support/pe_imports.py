"""The DLLs a Windows executable (PE32 or PE32+) imports, delay-loaded ones
included, with the functions it takes from each.

Three places hold them:
- the import directory (data-directory entry 1): loaded with the program;
- the delay-import directory (entry 13), as Microsoft's linker writes it;
- delay-import descriptors that GNU ld links from binutils' delay-import
  libraries (dlltool --output-delaylib) without filling entry 13, so that
  objdump -p does not show them: found here by their shape, 32 bytes whose
  attributes are 1 (RVAs) and whose RVAs lead to a DLL name and to a table
  of function names, each checked against the file.

Python 3 standard library only."""

import re
import struct

ORDINAL_FLAG64 = 1 << 63
ORDINAL_FLAG32 = 1 << 31
DLL_NAME = re.compile(rb"[A-Za-z0-9_.\-]{1,200}\.dll", re.I)
FUNCTION_NAME = re.compile(rb"[A-Za-z_?@$][A-Za-z0-9_?@$]{0,500}")


class NotPe(ValueError):
    pass


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise NotPe("no MZ header")
        nt = struct.unpack_from("<I", data, 0x3C)[0]
        if data[nt:nt + 4] != b"PE\0\0":
            raise NotPe("no PE header")
        sections, optional_size = struct.unpack_from("<2xH12xH", data, nt + 4)
        optional = nt + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic == 0x20B:
            self.wide = True
            self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
            directories = optional + 112
        elif magic == 0x10B:
            self.wide = False
            self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
            directories = optional + 96
        else:
            raise NotPe("unknown optional-header magic %#x" % magic)
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(min(count, 16))]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, rva, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"),
                                  rva, max(vsize, rsize), rsize, raw))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva, length=1):
        """File offset of rva with length bytes stored after it; None outside."""
        for _, start, vsize, rsize, raw in self.sections:
            if start <= rva < start + vsize:
                into = rva - start
                return raw + into if into + length <= rsize else None
        return None

    def mapped(self, rva):
        return any(start <= rva < start + vsize for _, start, vsize, _, _ in self.sections)

    def string(self, rva, pattern):
        at = self.offset(rva)
        if at is None:
            return None
        end = self.data.find(b"\0", at, at + 512)
        if end < 0:
            return None
        text = self.data[at:end]
        return text.decode("ascii") if pattern.fullmatch(text) else None

    def thunk_names(self, rva, limit=100000):
        """The names (or "#ordinal") of an import-name table; None when the
        table is not one."""
        size = 8 if self.wide else 4
        flag = ORDINAL_FLAG64 if self.wide else ORDINAL_FLAG32
        names = []
        for i in range(limit):
            at = self.offset(rva + i * size, size)
            if at is None:
                return None
            value = struct.unpack_from("<Q" if self.wide else "<I", self.data, at)[0]
            if value == 0:
                return names
            if value & flag:
                names.append("#%d" % (value & 0xFFFF))
                continue
            if value >= 1 << 31:
                return None
            name = self.string(value + 2, FUNCTION_NAME)
            if name is None:
                return None
            names.append(name)
        return None


def _imports(image):
    found = {}
    rva, _ = image.directory(1)
    for at in range(0, 20 * 10000 if rva else 0, 20):
        descriptor = image.offset(rva + at, 20)
        if descriptor is None:
            break
        lookup, _, _, name, first = struct.unpack_from("<5I", image.data, descriptor)
        if name == 0:
            break
        dll = image.string(name, DLL_NAME) or image.string(name, re.compile(rb"[ -~]+"))
        names = image.thunk_names(lookup or first) or []
        found.setdefault(dll.lower(), set()).update(names)
    return found


def _delay_descriptor(image, at_rva, require_dll=True):
    """(dll, names) of the delay-import descriptor at at_rva, or None."""
    at = image.offset(at_rva, 32)
    if at is None:
        return None
    attributes, name, module, iat, names, _, _, _ = struct.unpack_from("<8I", image.data, at)
    if attributes & 1 == 0:  # VAs, not RVAs: the old layout
        base = image.image_base
        if min(name, module, iat, names) < base:
            return None
        name, module, iat, names = (v - base for v in (name, module, iat, names))
    if not (name and module and iat and names and image.mapped(module) and image.mapped(iat)):
        return None
    dll = image.string(name, DLL_NAME)
    if dll is None and require_dll:
        return None
    functions = image.thunk_names(names)
    if not functions:
        return None
    return dll, functions


def _delay_imports_from_directory(image):
    found = {}
    rva, _ = image.directory(13)
    for at in range(0, 32 * 10000 if rva else 0, 32):
        descriptor = _delay_descriptor(image, rva + at, require_dll=False)
        if descriptor is None:
            break
        dll, functions = descriptor
        found.setdefault((dll or "?").lower(), set()).update(functions)
    return found


def _delay_imports_by_shape(image):
    found = {}
    marker = struct.pack("<I", 1)
    for _, start, _, rsize, raw in image.sections:
        data = image.data[raw:raw + rsize]
        for m in re.finditer(re.escape(marker), data):
            if m.start() % 4 or m.start() + 32 > len(data):
                continue
            descriptor = _delay_descriptor(image, start + m.start())
            if descriptor:
                dll, functions = descriptor
                found.setdefault(dll.lower(), set()).update(functions)
    return found


def imports(data):
    """{"imports": {dll: {function...}}, "delay": {dll: {function...}}} of
    the PE file's bytes, DLL names in lower case."""
    image = Image(data)
    delay = _delay_imports_from_directory(image)
    for dll, functions in _delay_imports_by_shape(image).items():
        delay.setdefault(dll, set()).update(functions)
    return {"imports": _imports(image), "delay": delay}


def read(path):
    with open(path, "rb") as f:
        return imports(f.read())
