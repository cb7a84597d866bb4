/*
 * Holds the script that runs inside the resident PowerShell host and the C++ codec for the frames
 * exchanged with it. The script sends a hello, then answers one request at a time, each in a
 * runspace that is disposed afterwards while the next one opens in the background. On the C++ side
 * a FrameReader cuts the byte stream into bodies, and the decode functions turn bodies into
 * structs. Marks, field order and the request cap are written out in the script as well as in C++,
 * so a change to them must be made on both sides.
 */
#include "powershell_host_protocol.h"

namespace vorn::host_protocol {

// Kept to a plain -Command text: no here-strings, no $input, no line that starts a statement
// the console host would read on its own.
const std::string_view BOOTSTRAP = R"ps($ErrorActionPreference = 'Stop'
$vornIn = [Console]::OpenStandardInput()
$vornOut = [Console]::OpenStandardOutput()
$vornUtf8 = New-Object System.Text.UTF8Encoding($false)
$vornState = [Management.Automation.Runspaces.InitialSessionState]::CreateDefault2()
if (Get-Module -ListAvailable -Name NetSecurity) { [void]$vornState.ImportPSModule(@('NetSecurity')) }
$vornNext = [RunspaceFactory]::CreateRunspace($vornState)
$vornNext.OpenAsync()
[Console]::SetIn([IO.TextReader]::Null)
$vornSettings = New-Object Management.Automation.PSInvocationSettings
$vornSettings.AddToHistory = $true
$vornSettings.ExposeFlowControlExceptions = $true
function Read-VornBytes([int]$count) {
    $buffer = New-Object byte[] $count
    $done = 0
    while ($done -lt $count) {
        $got = $vornIn.Read($buffer, $done, $count - $done)
        if ($got -le 0) { [Environment]::Exit(0) }
        $done += $got
    }
    ,$buffer
}
function Get-VornText($items) {
    $text = ($items | Out-String -Width 4096)
    $bytes = $vornUtf8.GetBytes($text)
    if ($bytes.Length -gt 8388608) { [Array]::Resize([ref]$bytes, 8388608) }
    ,$bytes
}
function Send-VornFrame([uint32]$id, [int]$code, $out, $err) {
    $body = New-Object IO.MemoryStream
    $w = New-Object IO.BinaryWriter($body)
    $w.Write($id); $w.Write($code); $w.Write([uint32]$out.Length); $w.Write($out); $w.Write([uint32]$err.Length); $w.Write($err)
    $w.Flush()
    $frame = New-Object IO.MemoryStream
    $f = New-Object IO.BinaryWriter($frame)
    $f.Write([byte[]][char[]]'PSR1'); $f.Write([uint32]$body.Length); $f.Write($body.ToArray()); $f.Flush()
    $bytes = $frame.ToArray()
    $vornOut.Write($bytes, 0, $bytes.Length)
    $vornOut.Flush()
}
function Invoke-VornScript([string]$script) {
    $runspace = $script:vornNext
    while ($runspace.RunspaceStateInfo.State -eq 'Opening' -or $runspace.RunspaceStateInfo.State -eq 'BeforeOpen') { Start-Sleep -Milliseconds 1 }
    $console = New-Object IO.StringWriter
    $consoleErr = New-Object IO.StringWriter
    [Console]::SetOut($console); [Console]::SetError($consoleErr)
    $ps = [PowerShell]::Create()
    $ps.Runspace = $runspace
    [void]$ps.AddScript($script)
    $ps.Commands.Commands[0].MergeMyResults([Management.Automation.Runspaces.PipelineResultTypes]::Warning, [Management.Automation.Runspaces.PipelineResultTypes]::Output)
    $code = $null
    $results = @()
    $failure = @()
    try {
        $results = $ps.Invoke($null, $vornSettings)
    } catch {
        $e = $_.Exception
        while ($e -and -not ($e -is [Management.Automation.ExitException])) { $e = $e.InnerException }
        if ($e) { $code = [int]$e.Argument } else { $code = 1; $failure = @($_.Exception.InnerException.ErrorRecord) }
    }
    if ($null -eq $code) {
        $q = [PowerShell]::Create(); $q.Runspace = $runspace
        $code = if ($q.AddScript('$?').Invoke()[0]) { 0 } else { 1 }
        $q.Dispose()
    }
    [Console]::SetOut([IO.TextWriter]::Null); [Console]::SetError([IO.TextWriter]::Null)
    $out = Get-VornText @(@($console.ToString()) + @($results | ForEach-Object { if ($_ -is [Management.Automation.WarningRecord]) { 'WARNING: ' + $_.Message } else { $_ } }))
    $err = Get-VornText (@($consoleErr.ToString()) + @($ps.Streams.Error) + $failure)
    $ps.Dispose()
    $runspace.Dispose()
    $script:vornNext = [RunspaceFactory]::CreateRunspace($vornState)
    $script:vornNext.OpenAsync()
    return $code, $out, $err
}
$hello = 'ps=' + $PSVersionTable.PSVersion + ';lang=' + $ExecutionContext.SessionState.LanguageMode + ';pid=' + $PID
Send-VornFrame 0 0 $vornUtf8.GetBytes($hello) (New-Object byte[] 0)
while ($true) {
    $head = Read-VornBytes 8
    if ([Text.Encoding]::ASCII.GetString($head, 0, 4) -ne 'PSQ1') { [Environment]::Exit(3) }
    $length = [BitConverter]::ToUInt32($head, 4)
    if ($length -lt 8 -or $length -gt 1048576) { [Environment]::Exit(3) }
    $body = Read-VornBytes $length
    $id = [BitConverter]::ToUInt32($body, 0)
    $flags = [BitConverter]::ToUInt32($body, 4)
    if ($flags -band 1) { Send-VornFrame $id 0 (New-Object byte[] 0) (New-Object byte[] 0); continue }
    $code, $out, $err = Invoke-VornScript ($vornUtf8.GetString($body, 8, $length - 8))
    Send-VornFrame $id $code $out $err
})ps";

namespace {

// Shifting, rather than copying memory, gives little-endian bytes on any machine: 258 becomes 02
// 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must have checked that four bytes exist at `at`. The cast through unsigned char keeps
// bytes of 0x80 and above from being sign-extended over the higher ones.
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// The length counts the body alone, not the eight bytes of mark and length before it: a request
// with an empty script has n = 8 and takes 16 bytes in all.
std::string frame(std::string_view magic, const std::string& body) {
    std::string out(magic);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

// A u32 length and that many bytes at `at`, which moves past them.
std::optional<std::string> take_text(std::string_view body, std::size_t& at) {
    // Callers keep `at` within the body, so the subtraction cannot go below zero. Comparing what
    // is left, instead of adding a received length to `at`, also avoids an overflow on huge
    // lengths.
    if (body.size() - at < 4) return std::nullopt;
    const std::uint32_t length = get_u32(body, at);
    at += 4;
    if (body.size() - at < length) return std::nullopt;
    std::string text(body.substr(at, length));
    at += length;
    return text;
}

}  // namespace

std::string encode_request(const Request& request) {
    std::string body;
    put_u32(body, request.id);
    put_u32(body, request.flags);
    // The script has no length of its own; it is whatever follows the first eight bytes. The host
    // exits on a body above 1048576 bytes, which leaves at most 1048568 for the script.
    body += request.script;
    return frame("PSQ1", body);
}

std::string encode_response(const Response& response) {
    std::string body;
    put_u32(body, response.id);
    // The cast keeps the bit pattern: exit code -1 travels as FF FF FF FF, and decode_response
    // casts it back.
    put_u32(body, static_cast<std::uint32_t>(response.exit_code));
    put_u32(body, static_cast<std::uint32_t>(response.out.size()));
    body += response.out;
    put_u32(body, static_cast<std::uint32_t>(response.err.size()));
    body += response.err;
    return frame("PSR1", body);
}

FrameReader::FrameReader(std::string_view magic, std::uint32_t max_body) : magic_(magic), max_body_(max_body) {}

void FrameReader::feed(std::string_view bytes) {
    // Once the stream is bad, further bytes are dropped, so the buffer cannot grow behind a fault
    // that is never lifted.
    if (!bad_) buffer_.append(bytes);
}

// One feed may complete several frames, so call this until it stops returning `frame`. `body` is
// written only with that status and `fault` only with `bad`. The checks run in order: mark, length
// against the cap, then completeness.
FrameReader::Status FrameReader::next(std::string& body, std::string& fault) {
    if (!bad_ && buffer_.size() >= magic_.size() && buffer_.compare(0, magic_.size(), magic_) != 0) {
        bad_ = true;
        fault_ = "a frame began without its mark";
    } else if (!bad_ && buffer_.size() < magic_.size() && magic_.compare(0, buffer_.size(), buffer_) != 0) {
        bad_ = true;
        fault_ = "a frame began without its mark";
    }
    // The length is judged as soon as the header is there, before the body is gathered, so an
    // oversized claim is not buffered up to its full size. The fixed offsets 4 and 8 rely on a
    // mark of four characters.
    if (!bad_ && buffer_.size() >= 8 && get_u32(buffer_, 4) > max_body_) {
        bad_ = true;
        fault_ = "a frame of " + std::to_string(get_u32(buffer_, 4)) + " bytes, more than the " +
                 std::to_string(max_body_) + " allowed";
    }
    if (bad_) {
        buffer_.clear();
        fault = fault_;
        return Status::bad;
    }
    if (buffer_.size() < 8) return Status::incomplete;
    const std::uint32_t length = get_u32(buffer_, 4);
    if (buffer_.size() - 8 < length) return Status::incomplete;
    body.assign(buffer_, 8, length);
    // Bytes past this frame move to the front of the buffer, where the next call expects a mark.
    buffer_.erase(0, 8 + static_cast<std::size_t>(length));
    return Status::frame;
}

// A body of exactly eight bytes decodes to an empty script. Flags are passed on as received, for
// the caller to interpret.
std::optional<Request> decode_request(std::string_view body) {
    if (body.size() < 8) return std::nullopt;
    return Request{get_u32(body, 0), get_u32(body, 4), std::string(body.substr(8))};
}

std::optional<Response> decode_response(std::string_view body) {
    if (body.size() < 8) return std::nullopt;
    // The two texts stay empty until both have been read and the total has been checked, so no
    // partly filled response is returned.
    Response response{get_u32(body, 0), static_cast<std::int32_t>(get_u32(body, 4)), {}, {}};
    std::size_t at = 8;
    auto out = take_text(body, at);
    if (!out) return std::nullopt;
    auto err = take_text(body, at);
    // The second text must end exactly at the end of the body; leftover bytes refuse it too. Three
    // bytes of output and no errors make 8 + 4 + 3 + 4 = 19.
    if (!err || at != body.size()) return std::nullopt;
    response.out = std::move(*out);
    response.err = std::move(*err);
    return response;
}

}  // namespace vorn::host_protocol
