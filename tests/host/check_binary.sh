#!/bin/sh
# Checks what a built binary shows the system loader.
#
#   check_binary.sh pe-dll OBJDUMP QMX_GDB.dll    exports GetQMX @1 and GetQMXVersion @2
#                                                 only; imports system DLLs only
#   check_binary.sh pe-exe OBJDUMP qmxhost.exe    imports system DLLs only
#   check_binary.sh elf-so NM libqmx_gdb.so       exports GetQMX and GetQMXVersion only
#   check_binary.sh release-dll OBJDUMP QMX_GDB.dll
#                                                 the released DLL: as pe-dll, and stripped
#                                                 (under 2 MB, debug information only behind
#                                                 its .gnu_debuglink), with a version resource
#   check_binary.sh no-test-code NM LIBRARY       the unstripped shipped library holds
#                                                 none of the platform's test-support code
set -u
kind=$1 tool=$2 file=$3
failed=0
fail() { echo "FAILED: $file: $*"; failed=1; }

# Windows' own DLLs; anything else (libstdc++-6, libgcc_s_*, libwinpthread-1,
# ...) would have to be shipped beside the driver.
system_dll() {
    case $(echo "$1" | tr 'A-Z' 'a-z') in
    kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|ws2_32.dll|wsock32.dll|comctl32.dll|\
    comdlg32.dll|shell32.dll|shlwapi.dll|ole32.dll|oleaut32.dll|msvcrt.dll|winspool.drv|\
    version.dll|imm32.dll|uxtheme.dll|winmm.dll|ntdll.dll) return 0 ;;
    *) return 1 ;;
    esac
}

check_imports() {
    dlls=$(printf '%s\n' "$1" | sed -n 's/^[[:space:]]*DLL Name: //p')
    [ -n "$dlls" ] || fail "no imports found"
    for dll in $dlls; do
        system_dll "$dll" || fail "imports $dll, which is not a system DLL"
    done
    echo "imports: $(echo $dlls)"
}

# "name@ordinal" for every exported name, from objdump's export table dump.
pe_exports() {
    printf '%s\n' "$1" | awk '
        /Export Address Table -- Ordinal Base/ { base = $NF }
        /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        names && /^[[:space:]]*\[ *[0-9]+\]/ {
            idx = $0; sub(/^[[:space:]]*\[ */, "", idx); sub(/\].*/, "", idx)
            name = $0; sub(/^[[:space:]]*\[ *[0-9]+\] */, "", name)
            print name "@" (idx + base)
            next
        }
        names && !/^[[:space:]]*$/ { names = 0 }'
}

case $kind in
pe-dll)
    dump=$("$tool" -p "$file") || { echo "FAILED: $tool -p $file"; exit 1; }
    exports=$(pe_exports "$dump" | sort | tr '\n' ' ')
    [ "$exports" = "GetQMX@1 GetQMXVersion@2 " ] || fail "exports '$exports', expected 'GetQMX@1 GetQMXVersion@2'"
    echo "exports: $exports"
    check_imports "$dump"
    ;;
release-dll)
    dump=$("$tool" -p "$file") || { echo "FAILED: $tool -p $file"; exit 1; }
    exports=$(pe_exports "$dump" | sort | tr '\n' ' ')
    [ "$exports" = "GetQMX@1 GetQMXVersion@2 " ] || fail "exports '$exports', expected 'GetQMX@1 GetQMXVersion@2'"
    echo "exports: $exports"
    check_imports "$dump"
    size=$(wc -c <"$file")
    [ "$size" -lt 2097152 ] || fail "$size bytes, not under 2 MB"
    sections=$("$tool" -h "$file" | awk '$1 ~ /^[0-9]+$/ { print $2 }' | tr '\n' ' ')
    case " $sections" in *" .debug"*) fail "debug sections left: $sections" ;; esac
    case " $sections" in *" .gnu_debuglink "*) ;; *) fail "no .gnu_debuglink section: $sections" ;; esac
    debug=$(dirname "$file")/$(basename "$file").debug
    [ -s "$debug" ] || fail "no debug information file $debug"
    # Resource type 16 is RT_VERSION.
    printf '%s\n' "$dump" | grep -qE '^0[0-9a-f]+ +Entry: ID: 0x000010,' || fail "no version resource"
    texts=$(strings -el "$file")
    for key in FileVersion ProductVersion FileDescription LegalCopyright; do
        printf '%s\n' "$texts" | grep -qx "$key" || fail "version resource without $key"
    done
    echo "size: $size bytes; sections: $sections"
    echo "version: $(printf '%s\n' "$texts" | grep -A1 -x FileVersion | tail -1), $(printf '%s\n' "$texts" | grep -A1 -x FileDescription | tail -1)"
    ;;
pe-exe)
    dump=$("$tool" -p "$file") || { echo "FAILED: $tool -p $file"; exit 1; }
    check_imports "$dump"
    ;;
elf-so)
    exports=$("$tool" -D --defined-only "$file" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ { print $3 }' | sort | tr '\n' ' ')
    [ "$exports" = "GetQMX GetQMXVersion " ] || fail "exports '$exports', expected 'GetQMX GetQMXVersion'"
    echo "exports: $exports"
    ;;
no-test-code)
    # The helpers of qmx_platform_testing (platform/*/testing/), which only
    # tests and tools link.
    symbols=$("$tool" -C "$file") || { echo "FAILED: $tool -C $file"; exit 1; }
    [ -n "$symbols" ] || fail "no symbols: check the unstripped library"
    found=$(printf '%s\n' "$symbols" | grep -E 'plat::(PipeServer|HostWindow|LoadedLibrary)|plat::(SocketListenLoopback|SocketAccept|ThreadCountOfThisProcess|HandleCountOfThisProcess|RunThisProcessOnOneCpu|ResidentBytesOfThisProcess|CpuUsOfThisProcess|SerialPortLinkFolder|SetSerialPortLinkFolder|SerialPortsAreExclusive|DeleteUserStoreTree|PathFromUnix|StartProcessOnSocket|SetProcessEnvironment|SetBinaryStandardStreams)\(')
    if [ -n "$found" ]; then
        fail "carries test-support code:
$found"
    else
        echo "test-support symbols: none"
    fi
    echo "platform symbols checked $(printf '%s\n' "$symbols" | grep -c 'plat::')"
    ;;
*)
    echo "usage: check_binary.sh pe-dll|release-dll|pe-exe|elf-so|no-test-code TOOL FILE" >&2
    exit 2
    ;;
esac
exit $failed
