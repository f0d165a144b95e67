"""A headless Chromium driven through its DevTools protocol on a pipe.

--remote-debugging-pipe makes Chromium read commands from its file
descriptor 3 and write replies and events to 4, as JSON messages each ended
by a zero byte: no port to find, no websocket, nothing on the network.

    with Browser() as browser:
        page = browser.open("file:///tmp/map.html", 900, 700)
        page.call("Runtime.evaluate", expression="1 + 1")
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def above(fd, lowest):
    """fd moved to a descriptor no lower than lowest."""
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, lowest)
    os.close(fd)
    return moved


class BrowserError(RuntimeError):
    pass


class Browser:
    def __init__(self, executable=None, timeout=60):
        self.executable = executable or find_chromium()
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="vontral-chromium-")
        self.log = open(os.path.join(self.profile, "stderr.txt"), "w+b")
        commands_read, self.commands = os.pipe()
        self.replies, replies_write = os.pipe()
        # Above 4, so that the shell's redirections below never close them.
        commands_read, replies_write = (above(fd, 10) for fd in (commands_read, replies_write))
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-extensions", "--mute-audio",
                 "--user-data-dir=" + os.path.join(self.profile, "profile"),
                 "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # the sandbox refuses to run as root
        # bash (dash reads single-digit descriptors only) puts the ends on 3 and 4.
        script = 'exec "$0" "$@" 3<&%d 4>&%d %d<&- %d>&-' % (
            commands_read, replies_write, commands_read, replies_write)
        self.process = subprocess.Popen(
            ["/bin/bash", "-c", script, self.executable] + flags + ["about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            pass_fds=(commands_read, replies_write), start_new_session=True)
        os.close(commands_read)
        os.close(replies_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.send("Browser.close")
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for fd in (self.commands, self.replies):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def stderr(self):
        self.log.flush()
        with open(self.log.name, "rb") as log:
            return log.read().decode(errors="replace")[-3000:]

    def send(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.replies], [], [], left)[0]:
                raise BrowserError("no answer from Chromium in time:\n" + self.stderr())
            chunk = os.read(self.replies, 1 << 20)
            if not chunk:
                raise BrowserError("Chromium closed its pipe:\n" + self.stderr())
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        """The result of a command; the events that come first are kept."""
        wanted = self.send(method, session, **params)
        deadline = time.monotonic() + self.timeout
        while True:
            message = self.receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise BrowserError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_for(self, method, session, deadline):
        while True:
            for k, event in enumerate(self.events):
                if event["method"] == method and event.get("sessionId") == session:
                    return self.events.pop(k)
            message = self.receive(deadline)
            if "method" in message:
                self.events.append(message)

    def open(self, url, width, height):
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        page = Page(self, session)
        page.call("Page.enable")
        page.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=False)
        page.call("Page.navigate", url=url)
        self.wait_for("Page.loadEventFired", session, time.monotonic() + self.timeout)
        return page


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def call(self, method, **params):
        return self.browser.call(method, self.session, **params)

    def evaluate(self, expression):
        """The value of a JavaScript expression; a promise is waited for."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise BrowserError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def frame(self):
        """Wait until the page has drawn whatever it was asked to."""
        return self.evaluate("new Promise(r => requestAnimationFrame(() =>"
                             " requestAnimationFrame(() => r(true))))")

    def mouse(self, kind, x, y, **extra):
        self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, **extra)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
