package main

// Capacity measurement: "source" offers paced datagrams through the relay to
// "sink", which reports what arrived. Datagrams carry a magic, a kind and a
// sequence number; the end marker carries the number sent.

import (
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"time"
)

const (
	benchMagic = 0x494d5042 // "IMPB"
	kindData   = 1
	kindEnd    = 2
)

func benchSink(args []string) {
	fs := flag.NewFlagSet("sink", flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "UDP address")
	idle := fs.Duration("idle", 3*time.Second, "give up this long after the last datagram")
	_ = fs.Parse(args)
	ua, err := net.ResolveUDPAddr("udp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	c, err := net.ListenUDP("udp", ua)
	if err != nil {
		log.Fatal(err)
	}
	setBuffers(c, 8<<20)
	fmt.Printf("listening %s\n", c.LocalAddr())
	buf := make([]byte, 65536)
	var pkts, bytes, sent uint64
	var first, last time.Time
	maxSeq := uint64(0)
	var late, lateDist, maxLate, dups uint64
	seen := make(map[uint64]struct{})
	for {
		if !first.IsZero() {
			_ = c.SetReadDeadline(time.Now().Add(*idle))
		}
		n, err := c.Read(buf)
		if err != nil {
			break
		}
		if n < 16 || binary.BigEndian.Uint32(buf) != benchMagic {
			continue
		}
		seq := binary.BigEndian.Uint64(buf[8:])
		if binary.BigEndian.Uint32(buf[4:]) == kindEnd {
			sent = seq
			break
		}
		now := time.Now()
		if first.IsZero() {
			first = now
		}
		last = now
		pkts++
		bytes += uint64(n)
		if _, ok := seen[seq]; ok {
			dups++
		}
		seen[seq] = struct{}{}
		if pkts > 1 && seq < maxSeq {
			// arrived after a later one: how far behind
			late++
			lateDist += maxSeq - seq
			if maxSeq-seq > maxLate {
				maxLate = maxSeq - seq
			}
		}
		if seq > maxSeq {
			maxSeq = seq
		}
	}
	if sent == 0 {
		sent = maxSeq + 1
	}
	secs := last.Sub(first).Seconds()
	res := map[string]interface{}{"packets": pkts, "bytes": bytes, "sent": sent, "seconds": secs,
		"late": late, "maxLate": maxLate, "duplicates": dups}
	if late > 0 {
		res["meanLate"] = float64(lateDist) / float64(late)
	}
	if sent > 0 {
		res["lossPct"] = 100 * float64(sent-min64(pkts, sent)) / float64(sent)
	}
	if secs > 0 {
		res["mbitPerSec"] = float64(bytes) * 8 / secs / 1e6
		res["packetsPerSec"] = float64(pkts) / secs
	}
	js, _ := json.Marshal(res)
	fmt.Println(string(js))
}

func min64(a, b uint64) uint64 {
	if a < b {
		return a
	}
	return b
}

func benchSource(args []string) {
	fs := flag.NewFlagSet("source", flag.ExitOnError)
	to := fs.String("to", "", "UDP address (the relay)")
	rate := fs.Float64("rate", 400, "offered Mbit/s of UDP payload")
	size := fs.Int("size", 1252, "datagram size")
	dur := fs.Duration("duration", 3*time.Second, "how long to send")
	_ = fs.Parse(args)
	if *size < 16 {
		log.Fatal("size must be at least 16")
	}
	ua, err := net.ResolveUDPAddr("udp", *to)
	if err != nil {
		log.Fatal(err)
	}
	c, err := net.DialUDP("udp", nil, ua)
	if err != nil {
		log.Fatal(err)
	}
	setBuffers(c, 8<<20)
	buf := make([]byte, *size)
	binary.BigEndian.PutUint32(buf, benchMagic)
	binary.BigEndian.PutUint32(buf[4:], kindData)
	perSec := *rate * 1e6 / 8 / float64(*size)
	start := time.Now()
	var seq uint64
	for {
		el := time.Since(start)
		if el >= *dur {
			break
		}
		// Send whatever is due, then nap about a millisecond.
		due := uint64(el.Seconds() * perSec)
		for ; seq < due; seq++ {
			binary.BigEndian.PutUint64(buf[8:], seq)
			_, _ = c.Write(buf)
		}
		time.Sleep(500 * time.Microsecond)
	}
	secs := time.Since(start).Seconds()
	time.Sleep(200 * time.Millisecond) // let the relay's queues drain before the end marker
	binary.BigEndian.PutUint32(buf[4:], kindEnd)
	binary.BigEndian.PutUint64(buf[8:], seq)
	for i := 0; i < 5; i++ {
		_, _ = c.Write(buf[:16])
		time.Sleep(20 * time.Millisecond)
	}
	js, _ := json.Marshal(map[string]interface{}{"packets": seq, "seconds": secs,
		"offeredMbitPerSec": float64(seq) * float64(*size) * 8 / secs / 1e6})
	fmt.Println(string(js))
	os.Exit(0)
}
