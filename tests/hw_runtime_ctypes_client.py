#!/usr/bin/env python3
"""An application of the device runtime written in Python.

It loads the runtime with ctypes (globally, after anything preloaded) and registers the
demo's device binary, names two kernels and launches each once on one stream, then
synchronises and unregisters. With "scope" it calls the runtime's functions by name
through the process's default scope, as an interpreter's binding that resolves names
does; with "handle" it calls them through the handle of the runtime library itself.
"mixed" goes through the default scope, except that its first registration is
unregistered through the runtime's handle and the binary is then registered anew.

    hw_runtime_ctypes_client.py scope|handle|mixed RUNTIME.so DEVICE_BINARY
"""
import ctypes
import sys

c_int32, c_uint32, c_uint64 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64
c_void_p, c_char_p = ctypes.c_void_p, ctypes.c_char_p


class DevBinary(ctypes.Structure):
    _fields_ = [("magic", c_uint32), ("version", c_uint32), ("data", c_void_p),
                ("length", c_uint64)]


def bind(library):
    signatures = {
        "rtRegisterAllKernel": [ctypes.POINTER(DevBinary), ctypes.POINTER(c_void_p)],
        "rtFunctionRegister": [c_void_p, c_void_p, c_char_p, c_void_p, c_uint32],
        "rtKernelLaunch": [c_void_p, c_uint32, c_void_p, c_uint32, c_void_p, c_void_p],
        "rtStreamSynchronize": [c_void_p],
        "rtDevBinaryUnRegister": [c_void_p],
    }
    for name, argtypes in signatures.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = c_int32
    return library


def main():
    mode, runtime_path, binary_path = sys.argv[1:4]
    runtime = ctypes.CDLL(runtime_path, mode=ctypes.RTLD_GLOBAL)
    rt = bind(runtime if mode == "handle" else ctypes.CDLL(None))

    failures = 0

    def check(what, rc):
        nonlocal failures
        print("%s rc=%d" % (what, rc), flush=True)
        failures += rc != 0

    with open(binary_path, "rb") as f:
        image = f.read()
    data = ctypes.create_string_buffer(image, len(image))
    binary = DevBinary(0x43554245, 0, ctypes.cast(data, c_void_p), len(image))
    handle = c_void_p()
    check("rtRegisterAllKernel", rt.rtRegisterAllKernel(ctypes.byref(binary), ctypes.byref(handle)))
    if mode == "mixed":
        first = handle.value
        check("rtDevBinaryUnRegister through the runtime", bind(runtime).rtDevBinaryUnRegister(handle))
        check("rtRegisterAllKernel again",
              rt.rtRegisterAllKernel(ctypes.byref(binary), ctypes.byref(handle)))
        print("same handle %d" % (handle.value == first), flush=True)

    stubs = ctypes.create_string_buffer(2)
    stream = c_void_p(7)
    args = (ctypes.c_ubyte * 16)(*range(16))
    for i, name in enumerate(["vector_add", "softmax_fwd"]):
        stub = c_void_p(ctypes.addressof(stubs) + i)
        check("rtFunctionRegister " + name,
              rt.rtFunctionRegister(handle, stub, name.encode(), stub, 0))
        check("rtKernelLaunch " + name,
              rt.rtKernelLaunch(stub, 1, ctypes.cast(args, c_void_p), 16, None, stream))
    check("rtStreamSynchronize", rt.rtStreamSynchronize(stream))
    check("rtDevBinaryUnRegister", rt.rtDevBinaryUnRegister(handle))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
