"""The Debian packages of the linux-release build: their metadata and files, lintian, the
unit under systemd-analyze, and the installed service and tools run from a throwaway root."""
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from plugin_output import Process, require_private_network, run_plugin

PACKAGES = VERSION = MULTIARCH = None
SERVICE, TOOLS = "brevane-service", "brevane-tools"
HOST = "127.0.0.98"


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, check=True, **kw).stdout


def deb(name):
    arch = sh("dpkg", "--print-architecture").strip()
    path = os.path.join(PACKAGES, "%s_%s_%s.deb" % (name, VERSION, arch))
    assert os.path.isfile(path), "%s is not built (cmake --build --preset linux-release)" % path
    return path


def field(name, package):
    return sh("dpkg-deb", "-f", deb(package), name).strip()


def listing(package):
    """{path: (mode text, owner, link target or None)} from dpkg-deb --contents."""
    files = {}
    for line in sh("dpkg-deb", "-c", deb(package)).splitlines():
        parts = line.split(None, 5)
        mode, owner, name = parts[0], parts[1], parts[5]
        target = None
        if mode.startswith("l"):
            name, target = name.split(" -> ")
        files[name[1:].rstrip("/") or "/"] = (mode, owner, target)
    return files


def unpack(folder):
    for package in (SERVICE, TOOLS):
        sh("dpkg-deb", "-x", deb(package), folder)


class Metadata(unittest.TestCase):
    def test_control_fields(self):
        for package in (SERVICE, TOOLS):
            with self.subTest(package):
                self.assertEqual(field("Package", package), package)
                self.assertEqual(field("Version", package), VERSION)
                self.assertEqual(field("Architecture", package),
                                 sh("dpkg", "--print-architecture").strip())
                self.assertEqual(field("Section", package), "net")
                self.assertEqual(field("Priority", package), "optional")
                self.assertRegex(field("Maintainer", package), r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
                description = field("Description", package).splitlines()
                self.assertGreater(len(description), 1, "a synopsis and a long description")
                self.assertLess(len(description[0]), 80)

    def test_dependencies_come_from_the_linked_libraries(self):
        service = field("Depends", SERVICE)
        for library in ("libc6", "libsqlite3-0", "libsodium23", "libstdc++6"):
            self.assertRegex(service, r"\b%s \(>= " % re.escape(library))
        tools = field("Depends", TOOLS)
        for library in ("libc6", "libsodium23", "libstdc++6"):
            self.assertRegex(tools, r"\b%s \(>= " % re.escape(library))
        self.assertNotIn(TOOLS, tools, "no dependency on itself")

    def test_control_files(self):
        with tempfile.TemporaryDirectory() as d:
            sh("dpkg-deb", "-e", deb(SERVICE), d + "/service")
            sh("dpkg-deb", "-e", deb(TOOLS), d + "/tools")
            with open(d + "/service/conffiles") as f:
                self.assertEqual(f.read().split(), ["/etc/default/bvservice"])
            for script in ("postinst", "prerm", "postrm"):
                mode = os.stat("%s/service/%s" % (d, script)).st_mode
                self.assertEqual(stat.S_IMODE(mode), 0o755, script)
                with open("%s/service/%s" % (d, script)) as f:
                    self.assertIn("bvservice.service", f.read())
                sh("sh", "-n", "%s/service/%s" % (d, script))
            with open(d + "/tools/shlibs") as f:
                self.assertEqual(f.read().split(),
                                 ["libbvproto", "4", TOOLS, "(>=", VERSION + ")"])
            with open(d + "/tools/triggers") as f:
                self.assertIn("ldconfig", f.read())

    def test_file_lists(self):
        lib = "/usr/lib/" + MULTIARCH
        expected = {
            SERVICE: {
                "/etc/default/bvservice": "-rw-r--r--",
                "/lib/systemd/system/bvservice.service": "-rw-r--r--",
                "/usr/sbin/bvservice": "-rwxr-xr-x",
                "/usr/share/doc/brevane-service/changelog.gz": "-rw-r--r--",
                "/usr/share/doc/brevane-service/copyright": "-rw-r--r--",
                "/usr/share/man/man8/bvservice.8.gz": "-rw-r--r--",
            },
            TOOLS: {
                "/usr/bin/bvcheck": "l ../lib/brevane/bvcheck",
                "/usr/include/bvproto.h": "-rw-r--r--",
                "/usr/lib/brevane/bvcheck": "-rwxr-xr-x",
                "/usr/lib/brevane/bvres.dll": "-rw-r--r--",
                "/usr/lib/nagios/plugins/check_brevane": "-rwxr-xr-x",
                lib + "/libbvproto.so": "l libbvproto.so.4",
                lib + "/libbvproto.so.4": "l libbvproto.so.%s" % VERSION,
                lib + "/libbvproto.so." + VERSION: "-rw-r--r--",
                lib + "/pkgconfig/bvproto.pc": "-rw-r--r--",
                "/usr/share/doc/brevane-tools/changelog.gz": "-rw-r--r--",
                "/usr/share/doc/brevane-tools/copyright": "-rw-r--r--",
                "/usr/share/man/man1/bvcheck.1.gz": "-rw-r--r--",
                "/usr/share/man/man1/check_brevane.1.gz": "-rw-r--r--",
            },
        }
        for package, files in expected.items():
            with self.subTest(package):
                found = listing(package)
                entries = {p: e for p, e in found.items() if not e[0].startswith("d")}
                self.assertEqual(sorted(entries), sorted(files))
                for path, (mode, owner, target) in found.items():
                    self.assertEqual(owner, "root/root", path)
                    if mode.startswith("d"):
                        self.assertEqual(mode, "drwxr-xr-x", path)
                    elif mode.startswith("l"):
                        self.assertEqual("l " + target, files[path], path)
                    else:
                        self.assertEqual(mode, files[path], path)

    def test_binaries(self):
        with tempfile.TemporaryDirectory() as root:
            unpack(root)
            lib = "%s/usr/lib/%s/libbvproto.so.%s" % (root, MULTIARCH, VERSION)
            programs = [root + "/usr/sbin/bvservice", root + "/usr/lib/brevane/bvcheck",
                        root + "/usr/lib/nagios/plugins/check_brevane", lib]
            for path in programs:
                with self.subTest(os.path.basename(path)):
                    sections = sh("readelf", "-SW", path)
                    self.assertNotIn(".debug_info", sections, "stripped")
                    dynamic = sh("readelf", "-dW", path)
                    self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")
                    self.assertIn("BIND_NOW", dynamic)
            self.assertIn("Library soname: [libbvproto.so.4]", sh("readelf", "-dW", lib))
            self.assertIn("Shared library: [libbvproto.so.4]",
                          sh("readelf", "-dW", root + "/usr/lib/brevane/bvcheck"))
            with open(root + "/usr/lib/brevane/bvres.dll", "rb") as f:
                self.assertEqual(f.read(2), b"MZ")


class Lintian(unittest.TestCase):
    def test_no_errors(self):
        for package in (SERVICE, TOOLS):
            with self.subTest(package):
                p = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit",
                                    deb(package)], capture_output=True, text=True)
                print(p.stdout, p.stderr)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertNotRegex(p.stdout, r"(?m)^E: ")


class Unit(unittest.TestCase):
    def test_systemd_analyze_verify_accepts_the_unit(self):
        with tempfile.TemporaryDirectory() as root:
            unpack(root)
            # The units it depends on, from this system, beside it in the root.
            shutil.copytree("/lib/systemd/system", root + "/lib/systemd/system", symlinks=True,
                            dirs_exist_ok=True)
            p = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + root,
                                "/lib/systemd/system/bvservice.service"],
                               capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertNotIn("bvservice.service", p.stderr, p.stderr)

    def test_the_unit_runs_it_as_a_dynamic_user_with_one_capability(self):
        with tempfile.TemporaryDirectory() as root:
            unpack(root)
            settings = unit_settings(root + "/lib/systemd/system/bvservice.service")
        self.assertEqual(settings["DynamicUser"], ["yes"])
        self.assertEqual(settings["StateDirectory"], ["bvservice"])
        self.assertEqual(settings["CapabilityBoundingSet"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(settings["AmbientCapabilities"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(settings["EnvironmentFile"], ["-/etc/default/bvservice"])
        self.assertEqual(settings["StandardError"], ["journal"])
        self.assertNotIn("User", settings)
        self.assertRegex(settings["ExecStart"][0],
                         r"^/usr/sbin/bvservice --db /var/lib/bvservice/bvservice\.db ")


def unit_settings(path):
    settings = {}
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        line = line.strip()
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def exec_start(root, state, listen):
    """The unit's command with its environment filled in as systemd does: the unit's defaults,
    then the default file; the root's paths in place of the system's."""
    settings = unit_settings(root + "/lib/systemd/system/bvservice.service")
    env = dict(v.split("=", 1) for v in settings["Environment"])
    with open(root + "/etc/default/bvservice") as f:
        lines = f.read().splitlines()
    for line in lines:
        line = line.strip()
        if line and not line.startswith("#"):
            key, value = line.split("=", 1)
            env[key] = shlex.split(value)[0] if shlex.split(value) else ""
    env["BVSERVICE_LISTEN"] = listen
    argv = []
    for word in settings["ExecStart"][0].split():
        m = re.fullmatch(r"\$\{(\w+)\}|\$(\w+)", word)
        if m and m.group(1):
            argv.append(env[m.group(1)])
        elif m:
            argv.extend(env[m.group(2)].split())
        else:
            argv.append(word.replace("/var/lib/bvservice", state))
    argv[0] = root + argv[0]
    return argv


class Installed(unittest.TestCase):
    def test_the_installed_service_and_tools_work_together(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as elsewhere:
            unpack(root)
            state = elsewhere + "/state"
            os.mkdir(state)
            service = Process(exec_start(root, state, HOST), ready=(HOST, 5600),
                              log=elsewhere + "/service.log")
            try:
                env = dict(os.environ, LD_LIBRARY_PATH="%s/usr/lib/%s" % (root, MULTIARCH))
                # From a folder without bvres.dll: the module must be found beside the program.
                check = subprocess.run([root + "/usr/bin/bvcheck", HOST], capture_output=True,
                                       text=True, cwd=elsewhere, env=env, timeout=120)
                plugin = run_plugin(root + "/usr/lib/nagios/plugins/check_brevane",
                                    ["-H", HOST, "-w", "5", "-c", "10"])
            finally:
                service.stop()
            self.assertTrue(os.path.isfile(state + "/bvservice.db"), "the database on disk")
            self.assertEqual(check.returncode, 0, check.stdout)
            lines = check.stdout.splitlines()
            verdicts = [l for l in lines if l.startswith("[")]
            self.assertEqual(len(verdicts), 7, check.stdout)
            self.assertTrue(all(l.startswith("[PASS]") for l in verdicts), check.stdout)
            self.assertEqual(lines[-1], "OVERALL: PASS")
            self.assertEqual(plugin.code, 0, plugin.out)
            self.assertEqual(list(plugin.perf), ["http", "pop3", "smtp", "modem"])

    def test_a_c_program_builds_on_the_installed_header_and_pkg_config_file(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as work:
            unpack(root)
            env = dict(os.environ, PKG_CONFIG_SYSROOT_DIR=root,
                       PKG_CONFIG_LIBDIR="%s/usr/lib/%s/pkgconfig" % (root, MULTIARCH))
            self.assertEqual(sh("pkg-config", "--modversion", "bvproto", env=env).strip(), VERSION)
            flags = sh("pkg-config", "--cflags", "--libs", "bvproto", env=env).split()
            with open(work + "/use.c", "w") as f:
                f.write('#include <bvproto.h>\n#include <stdio.h>\n'
                        'int main(void) { bv_diag_result r; int up = bv_net_init();\n'
                        '  printf("%d %d\\n", up, (int)sizeof r.http_text); return !up; }\n')
            sh("cc", "-std=c99", "-Wall", "-Werror", "-o", work + "/use", work + "/use.c", *flags)
            out = sh(work + "/use", env=dict(os.environ, LD_LIBRARY_PATH="%s/usr/lib/%s" % (
                root, MULTIARCH)))
            self.assertEqual(out, "1 128\n")


if __name__ == "__main__":
    PACKAGES, VERSION, MULTIARCH = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    if any(a.startswith("Installed") for a in sys.argv[1:]):
        require_private_network()
    unittest.main(verbosity=2)
