package hyproto

import (
	"bytes"
	"strings"
	"testing"
)

func TestTCPRequestLayout(t *testing.T) {
	req := TCPRequest("example.com:443")
	if !bytes.HasPrefix(req, []byte{0x44, 0x01, 0x0f}) {
		t.Fatalf("request starts % x", req[:3])
	}
	r := bytes.NewReader(req[2:])
	addr, err := ReadTCPRequestBody(r)
	if err != nil || addr != "example.com:443" || r.Len() != 0 {
		t.Fatalf("addr %q err %v left %d", addr, err, r.Len())
	}
}

func TestTCPResponseRoundTrip(t *testing.T) {
	cases := []struct {
		in     []byte
		ok     bool
		msg    string
		errSub string
	}{
		{[]byte{0, 0, 0}, true, "", ""},
		{append([]byte{1, 5}, append([]byte("hello"), 0)...), false, "hello", ""},
		{[]byte{0, 0x40, 0, 0x40, 0}, true, "", ""}, // non-shortest varints
		{[]byte{1, 0x48, 0x01}, false, "", "invalid message length"},
		{[]byte{0, 0, 0x50, 0x01}, false, "", "invalid padding length"},
		{TCPResponse(1, "refused here", TCPResponsePadding()), false, "refused here", ""},
	}
	for i, c := range cases {
		ok, msg, err := ReadTCPResponse(bytes.NewReader(c.in))
		if c.errSub != "" {
			if err == nil || !strings.Contains(err.Error(), c.errSub) {
				t.Errorf("case %d: err %v, want %q", i, err, c.errSub)
			}
			continue
		}
		if err != nil || ok != c.ok || msg != c.msg {
			t.Errorf("case %d: ok %v msg %q err %v", i, ok, msg, err)
		}
	}
}

func TestUDPParseErrors(t *testing.T) {
	m := &UDPMessage{SessionID: 1, PacketID: 2, FragCount: 1, Addr: "127.0.0.1:53", Data: []byte("x")}
	b := m.Serialize()
	if _, err := ParseUDPMessage(b[:len(b)-1]); err == nil || err.Error() != "invalid message length" {
		t.Errorf("address to the end: %v", err)
	}
	if got, err := ParseUDPMessage(b); err != nil || got.Addr != m.Addr || string(got.Data) != "x" || got.PacketID != 2 {
		t.Errorf("valid: %+v %v", got, err)
	}
	if _, err := ParseUDPMessage([]byte{0, 0, 0, 1, 0, 1, 0, 1, 0, 'x'}); err == nil || err.Error() != "invalid address length" {
		t.Errorf("zero address length: %v", err)
	}
	if _, err := ParseUDPMessage(b[:7]); err == nil {
		t.Error("short header accepted")
	}
}

func TestFragmentReassemble(t *testing.T) {
	data := make([]byte, 5000)
	FillPattern(3, data)
	m := &UDPMessage{SessionID: 9, PacketID: 77, Addr: "echo.invalid:0", Data: data}
	frags := Fragment(m, 1150)
	if len(frags) != 5 {
		t.Fatalf("%d fragments", len(frags))
	}
	var d Defragger
	// A stale fragment of another packet must not poison the new one.
	if d.Feed(&UDPMessage{PacketID: 76, FragID: 0, FragCount: 3, Data: []byte("old")}) != nil {
		t.Fatal("partial packet delivered")
	}
	var full *UDPMessage
	for i := len(frags) - 1; i >= 0; i-- { // out of order
		f := frags[i]
		if f.Size() > 1150 {
			t.Fatalf("fragment %d is %d bytes", i, f.Size())
		}
		wire, err := ParseUDPMessage(f.Serialize())
		if err != nil {
			t.Fatal(err)
		}
		if got := d.Feed(wire); got != nil {
			full = got
		}
	}
	if full == nil || !bytes.Equal(full.Data, data) || full.Addr != m.Addr {
		t.Fatal("reassembly failed")
	}
}

func TestPatternFillAndCheck(t *testing.T) {
	// Lengths around the block span and offsets at every kind of phase.
	for _, off := range []int64{0, 1, 250, 251, 1 << 33} {
		for _, n := range []int{0, 1, 250, 251, patternSpan - 1, patternSpan, patternSpan + 1, 3*patternSpan + 7} {
			b := make([]byte, n)
			FillPattern(off, b)
			for i := range b {
				if b[i] != byte((off+int64(i))%251) {
					t.Fatalf("off %d len %d: byte %d is %d", off, n, i, b[i])
				}
			}
			if i := CheckPattern(off, b); i != -1 {
				t.Fatalf("off %d len %d: good data flagged at %d", off, n, i)
			}
			if n > 0 {
				bad := n * 2 / 3
				b[bad] ^= 0x40
				if i := CheckPattern(off, b); i != bad {
					t.Fatalf("off %d len %d: flipped byte %d reported at %d", off, n, bad, i)
				}
			}
		}
	}
}
