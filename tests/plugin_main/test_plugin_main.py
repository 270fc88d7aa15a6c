"""plugin_main runs a plug-in's exported main with the command that runs it as argument 0."""
import subprocess

from wek_testing import binary


def run(*args):
    return subprocess.run([str(binary("plugin_main")), *map(str, args)], capture_output=True, text=True,
                          timeout=30)


def test_arguments_and_status_pass_through():
    probe = binary("libplugin_main_probe.so")
    done = run(probe, "config.json", "with space", "3")
    assert done.returncode == 3
    assert done.stdout.splitlines() == [f"arg 0: {binary('plugin_main')} {probe}", "arg 1: config.json",
                                        "arg 2: with space", "arg 3: 3"]
    assert run(probe).returncode == 0


def test_refusals():
    done = run()
    assert done.returncode == 2 and done.stderr.startswith("Usage: ")
    done = run("/nonexistent/libnothing.so")
    assert done.returncode == 127 and "libnothing.so" in done.stderr
    # A plug-in without main of its own: the launcher's or libc's main must not be picked up.
    plain = binary("librepeater.so")
    done = run(plain, "x")
    assert done.returncode == 127
    assert done.stderr.strip() == f"plugin_main: no 'main' function in {plain}"
