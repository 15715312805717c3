// The rows of the two human-monitor command tables as the tests expect them:
// table, name, args_type, params, help (C escapes kept), flags, coroutine and
// target, separated by tabs, in sorted order.
#pragma once

// Holds the expected contents of the main and info command tables as one raw string, with one
// command per line and eight tab-separated fields per row. The main rows come first and the info
// rows second, and within each block the names run in byte order with aliases included, so
// "stopcapture" sorts before "stop|s" because 'c' is below '|'. The table field is part of a row's
// identity, since a name such as "sync-profile" appears in both tables. A dash marks an absent
// flag, coroutine or target, while an absent args_type or params is left empty.
static const char hmp_rows_fixture[] = R"rows(
main	announce_self	interfaces:s?,id:s?	[interfaces] [id]	Trigger GARP/RARP announcements	-	-	-
main	balloon	value:M	target	request VM to change its memory allocation (in MB)	-	-	-
main	block_job_cancel	force:-f,device:B	[-f] device	stop an active background block operation (use -f\n\t\t\t if you want to abort the operation immediately\n\t\t\t instead of keep running until data is in sync)	p	-	-
main	block_job_complete	device:B	device	stop an active background block operation	p	-	-
main	block_job_pause	device:B	device	pause an active background block operation	p	-	-
main	block_job_resume	device:B	device	resume a paused background block operation	p	-	-
main	block_job_set_speed	device:B,speed:o	device speed	set maximum speed for a background block operation	p	-	-
main	block_resize	device:B,size:o	device size	resize a block image	p	coroutine	-
main	block_set_io_throttle	device:B,bps:l,bps_rd:l,bps_wr:l,iops:l,iops_rd:l,iops_wr:l	device bps bps_rd bps_wr iops iops_rd iops_wr	change I/O throttle limits for a block drive	p	-	-
main	block_stream	device:B,speed:o?,base:s?	device [speed [base]]	copy data from a backing file into a block device	p	-	-
main	boot_set	bootdevice:s	bootdevice	define new values for the boot device list	-	-	-
main	calc_dirty_rate	dirty_ring:-r,dirty_bitmap:-b,second:l,sample_pages_per_GB:l?	[-r] [-b] second [sample_pages_per_GB]	start a round of guest dirty rate measurement (using -r to\n\t\t\t specify dirty ring as the method of calculation and\n\t\t\t -b to specify dirty bitmap as method of calculation)	-	-	-
main	cancel_vcpu_dirty_limit	cpu_index:l?	[cpu_index]	cancel dirty page rate limit, use cpu_index to cancel\n\t\t\t\t\t limit on a specified virtual cpu	-	-	-
main	change	device:B,force:-f,target:F,arg:s?,read-only-mode:s?	device [-f] filename [format [read-only-mode]]	change a removable medium, optional format, use -f to force the operation	-	-	-
main	chardev-add	args:s	args	add chardev	-	-	-
main	chardev-change	id:s,args:s	id args	change chardev	-	-	-
main	chardev-remove	id:s	id	remove chardev	-	-	-
main	chardev-send-break	id:s	id	send a break on chardev	-	-	-
main	clear			clear the monitor screen	p	-	-
main	client_migrate_info	protocol:s,hostname:s,port:i?,tls-port:i?,cert-subject:s?	protocol hostname port tls-port cert-subject	set migration information for remote display	-	-	-
main	closefd	fdname:s	closefd name	close a file descriptor previously passed via SCM rights	p	-	-
main	commit	device:B	device|all	commit changes to the disk images (if -snapshot is used) or backing files	-	-	-
main	cont|c			resume emulation	-	-	-
main	cpu	index:i	index	set the default CPU	-	-	-
main	delvm	name:s	tag	delete a VM snapshot from its tag	-	-	-
main	device_add	device:O	driver[,prop=value][,...]	add device, like -device on the command line	-	-	-
main	device_del	id:s	device	remove device	-	-	-
main	drive_add	node:-n,pci_addr:s,opts:s	[-n] [[<domain>:]<bus>:]<slot>\n[file=file][,if=type][,bus=n]\n[,unit=m][,media=d][,index=i]\n[,snapshot=on|off][,cache=on|off]\n[,readonly=on|off][,copy-on-read=on|off]	add drive to PCI storage controller	-	-	-
main	drive_backup	reuse:-n,full:-f,compress:-c,device:B,target:s,format:s?	[-n] [-f] [-c] device target [format]	initiates a point-in-time\n\t\t\tcopy for a device. The device's contents are\n\t\t\tcopied to the new image file, excluding data that\n\t\t\tis written after the command is started.\n\t\t\tThe -n flag requests ZUVO to reuse the image found\n\t\t\tin new-image-file, instead of recreating it from scratch.\n\t\t\tThe -f flag requests ZUVO to copy the whole disk,\n\t\t\tso that the result does not need a backing file.\n\t\t\tThe -c flag requests ZUVO to compress backup data\n\t\t\t(if the target format supports it).\n\t\t\t	-	-	-
main	drive_del	id:B	device	remove host block device	-	-	-
main	drive_mirror	reuse:-n,full:-f,device:B,target:s,format:s?	[-n] [-f] device target [format]	initiates live storage\n\t\t\tmigration for a device. The device's contents are\n\t\t\tcopied to the new image file, including data that\n\t\t\tis written after the command is started.\n\t\t\tThe -n flag requests ZUVO to reuse the image found\n\t\t\tin new-image-file, instead of recreating it from scratch.\n\t\t\tThe -f flag requests ZUVO to copy the whole disk,\n\t\t\tso that the result does not need a backing file.\n\t\t\t	-	-	-
main	dump-guest-memory	paging:-p,detach:-d,windmp:-w,zlib:-z,lzo:-l,snappy:-s,raw:-R,filename:F,begin:l?,length:l?	[-p] [-d] [-z|-l|-s|-w] [-R] filename [begin length]	dump guest memory into file 'filename'.\n\t\t\t-p: do paging to get guest's memory mapping.\n\t\t\t-d: return immediately (do not wait for completion).\n\t\t\t-z: dump in kdump-compressed format, with zlib compression.\n\t\t\t-l: dump in kdump-compressed format, with lzo compression.\n\t\t\t-s: dump in kdump-compressed format, with snappy compression.\n\t\t\t-R: when using kdump (-z, -l, -s), use raw rather than makedumpfile-flattened\n\t\t\t    format\n\t\t\t-w: dump in Windows crashdump format (can be used instead of ELF-dump converting),\n\t\t\t    for Windows x86 and x64 guests with vmcoreinfo driver only.\n\t\t\tbegin: the starting physical address.\n\t\t\tlength: the memory size, in bytes.	-	-	-
main	dump-skeys	filename:F		Save guest storage keys into file 'filename'.\n	-	-	s390x
main	dumpdtb	filename:F	filename	dump the FDT in dtb format to 'filename'	-	-	-
main	eject	force:-f,device:B	[-f] device	eject a removable medium (use -f to force it)	-	-	-
main	exit_preconfig			exit the preconfig state	p	-	-
main	expire_password	protocol:s,time:s,display:-ds	protocol time [-d display]	set spice/vnc password expire-time	-	-	-
main	gdbserver	device:s?	[device]	start gdbserver on given device (default 'tcp:127.0.0.1:1234'), stop with 'none'	-	-	-
main	gpa2hva	addr:l	addr	print the host virtual address corresponding to a guest physical address	-	-	-
main	gva2gpa	addr:l	addr	print the guest physical address corresponding to a guest virtual address	-	-	-
main	help|?	name:S?	[cmd]	show the help	p	-	-
main	hostfwd_add	arg1:s,arg2:s?	[netdev_id] [tcp|udp|unix]:[[hostaddr]:hostport|hostpath]-[guestaddr]:guestport	redirect TCP, UDP or UNIX connections from host to guest (requires -net user)	-	-	-
main	hostfwd_remove	arg1:s,arg2:s?	[netdev_id] [tcp|udp]:[hostaddr]:hostport	remove host-to-guest TCP or UDP redirection	-	-	-
main	i	fmt:/,addr:i,index:i.	/fmt addr	I/O port read	-	-	-
main	info	item:s?	[subcommand]	show various information about the system state	p	-	-
main	loadvm	name:s	tag	restore a VM snapshot from its tag	-	-	-
main	log	items:s	item1[,...]	activate logging of the specified items	-	-	-
main	logfile	filename:F	filename	output logs to 'filename'	-	-	-
main	mce	broadcast:-b,cpu_index:i,bank:i,status:l,mcg_status:l,addr:l,misc:l	[-b] cpu bank status mcgstatus addr misc	inject a MCE on the given CPU [and broadcast to other CPUs with -b option]	-	-	x86
main	memsave	val:l,size:i,filename:s	addr size file	save to disk virtual memory dump starting at 'addr' of size 'size'	-	-	-
main	migrate	detach:-d,resume:-r,uri-cpr:-cs,uri:s	[-d] [-r] [-c uri-cpr] uri	migrate to URI (using -d to not wait for completion)\n\t\t\t -r to resume a paused postcopy migration\n\t\t\t -c to specify a CPR URI for cpr-transfer mode	-	-	-
main	migrate_cancel			cancel the current VM migration	-	-	-
main	migrate_continue	state:s	state	Continue migration from the given paused state	-	-	-
main	migrate_incoming	uri:s	uri	Continue an incoming migration from an -incoming defer	-	-	-
main	migrate_pause			Pause an ongoing migration (postcopy-only)	-	-	-
main	migrate_recover	uri:s	uri	Continue a paused incoming postcopy migration	-	-	-
main	migrate_set_capability	capability:s,state:b	capability state	Enable/Disable the usage of a capability for migration	-	-	-
main	migrate_set_parameter	parameter:s,value:S	parameter value	Set the parameter for migration	-	-	-
main	migrate_start_postcopy			Followup to a migration command to switch the migration to postcopy mode. The postcopy-ram capability must be set on both source and destination before the original migration command .	-	-	-
main	migration_mode	mode:i	mode	Enables or disables migration mode\n	-	-	s390x
main	mouse_button	button_state:i	state	change mouse button state (1=L, 2=R, 4=M)	-	-	-
main	mouse_move	dx_str:s,dy_str:s,dz_str:s?	dx dy [dz]	send mouse move events	-	-	-
main	mouse_set	index:i	index	set which mouse device receives events	-	-	-
main	nbd_server_add	writable:-w,device:B,name:s?	nbd_server_add [-w] device [name]	export a block device via NBD	p	-	-
main	nbd_server_remove	force:-f,name:s	nbd_server_remove [-f] name	remove an export previously exposed via NBD	p	-	-
main	nbd_server_start	all:-a,writable:-w,uri:s	nbd_server_start [-a] [-w] host:port	serve block devices on the given host and port	p	-	-
main	nbd_server_stop		nbd_server_stop	stop serving block devices using the NBD protocol	p	-	-
main	netdev_add	netdev:O	[user|tap|socket|stream|dgram|vde|bridge|hubport|netmap|vhost-user],id=str[,prop=value][,...]	add host network device	p	-	-
main	netdev_del	id:s	id	remove host network device	p	-	-
main	nmi			Inject an NMI, in a machine-specific way	-	-	-
main	o	fmt:/,addr:i,val:i	/fmt addr value	I/O port write	-	-	-
main	object_add	object:S	[zom-type=]type,id=str[,prop=value][,...]	create ZOM object	p	-	-
main	object_del	id:s	id	destroy ZOM object	p	-	-
main	one-insn-per-tb	option:s?	[on|off]	run emulation with one guest instruction per translation block	-	-	-
main	pcie_aer_inject_error	advisory_non_fatal:-a,correctable:-c,id:s,error_status:s,header0:i?,header1:i?,header2:i?,header3:i?,prefix0:i?,prefix1:i?,prefix2:i?,prefix3:i?	[-a] [-c] id <error_status> [<tlp header> [<tlp header prefix>]]	inject pcie aer error\n\t\t\t -a for advisory non fatal error\n\t\t\t -c for correctable error\n\t\t\t<id> = zdev device id\n\t\t\t<error_status> = error string or 32bit\n\t\t\t<tlp header> = 32bit x 4\n\t\t\t<tlp header prefix> = 32bit x 4	-	-	-
main	pmemsave	val:l,size:i,filename:s	addr size file	save to disk physical memory dump starting at 'addr' of size 'size'	-	-	-
main	print|p	fmt:/,val:l	/fmt expr	print expression value (use $reg for CPU register access)	-	-	-
main	quit|q			quit the emulator	p	-	-
main	replay_break	icount:l	icount	set breakpoint at the specified instruction count	-	-	-
main	replay_delete_break			remove replay breakpoint	-	-	-
main	replay_seek	icount:l	icount	replay execution to the specified instruction count	-	-	-
main	ringbuf_read	device:s,size:i	device size	Read from a ring buffer character device	-	-	-
main	ringbuf_write	device:s,data:s	device data	Write to a ring buffer character device	-	-	-
main	savevm	name:s?	tag	save a VM snapshot. If no tag is provided, a new snapshot is created	-	-	-
main	screendump	filename:F,format:-fs,device:s?,head:i?	filename [-f format] [device [head]]	save screen from head 'head' of display device 'device' in specified format 'format' as image 'filename'. Currently only 'png' and 'ppm' formats are supported.	-	coroutine	-
main	sendkey	keys:s,hold-time:i?	keys [hold_ms]	send keys to the VM (e.g. 'sendkey ctrl-alt-f1', default hold time=100 ms)	-	-	-
main	set_link	name:s,up:b	name on|off	change the link status of a network adapter	-	-	-
main	set_password	protocol:s,password:s,display:-ds,connected:s?	protocol password [-d display] [action-if-connected]	set spice/vnc password	-	-	-
main	set_vcpu_dirty_limit	dirty_rate:l,cpu_index:l?	dirty_rate [cpu_index]	set dirty page rate limit, use cpu_index to set limit\n\t\t\t\t\t on a specified virtual cpu	-	-	-
main	snapshot_blkdev	reuse:-n,device:B,snapshot-file:s,format:s?	[-n] device [new-image-file] [format]	initiates a live snapshot\n\t\t\tof device. If a new image file is specified, the\n\t\t\tnew image file will become the new root image.\n\t\t\tIf format is specified, the snapshot file will\n\t\t\tbe created in that format.\n\t\t\tThe default format is zcow2.  The -n flag requests ZUVO\n\t\t\tto reuse the image found in new-image-file, instead of\n\t\t\trecreating it from scratch.	-	-	-
main	snapshot_blkdev_internal	device:B,name:s	device name	take an internal snapshot of device.\n\t\t\tThe format of the image used by device must\n\t\t\tsupport it, such as zcow2.\n\t\t\t	-	-	-
main	snapshot_delete_blkdev_internal	device:B,name:s,id:s?	device name [id]	delete an internal snapshot of device.\n\t\t\tIf id is specified, zuvo will try delete\n\t\t\tthe snapshot matching both id and name.\n\t\t\tThe format of the image used by device must\n\t\t\tsupport it, such as zcow2.\n\t\t\t	-	-	-
main	stopcapture	n:i	capture index	stop capture (deprecated)	-	-	-
main	stop|s			stop emulation	-	-	-
main	sum	start:i,size:i	addr size	compute the checksum of a memory region	-	-	-
main	sync-profile	op:s?	[on|off|reset]	enable, disable or reset synchronization profiling. With no arguments, prints whether profiling is on or off.	-	-	-
main	system_powerdown			send system power down event	-	-	-
main	system_reset			reset the system	-	-	-
main	system_wakeup			wakeup guest from suspend	-	-	-
main	trace-event	name:s,option:b	name on|off	changes status of a specific trace event	-	-	-
main	watchdog_action	action:s	[reset|shutdown|poweroff|pause|debug|none|inject-nmi]	change watchdog action	-	-	-
main	wavcapture	path:F,audiodev:s,freq:i?,bits:i?,nchannels:i?	path audiodev [frequency [bits [channels]]]	capture audio to a wave file (deprecated, default frequency=44100 bits=16 channels=2)	-	-	-
main	x	fmt:/,addr:l	/fmt addr	virtual memory dump starting at 'addr'	-	-	-
main	x_colo_lost_heartbeat			Tell COLO that heartbeat is lost,\n\t\t\ta failover or takeover is needed.	-	-	-
main	xp	fmt:/,addr:l	/fmt addr	physical memory dump starting at 'addr'	-	-	-
main	zom-get	path:s,property:s	path property	print ZOM property	p	-	-
main	zom-list	path:s?	path	list ZOM properties	p	-	-
main	zom-set	json:-j,path:s,property:s,value:S	[-j] path property value	set ZOM property.\n\t\t\t-j: the value is specified in json format.	p	-	-
main	zuvo-io	zdev:-d,device:B,command:s	[-d] [device] \"[command]\"	run a zuvo-io command on a block device\n\t\t\t-d: [device] is a device ID rather than a drive ID or node name	-	-	-
info	accel			show accelerator statistics	-	-	-
info	accelerators			show present and enabled information	-	-	-
info	balloon			show balloon information	-	-	-
info	block	nodes:-n,verbose:-v,device:B?	[-n] [-v] [device]	show info of one block device or all block devices (-n: show named nodes; -v: show details)	-	-	-
info	block-jobs			show progress of ongoing block device operations	-	-	-
info	blockstats			show block device statistics	-	-	-
info	capture			show capture information (deprecated)	-	-	-
info	chardev			show the character devices	p	-	-
info	cmma	addr:l,count:l?	address [count]	Display the values of the CMMA storage attributes for a range of pages	-	-	s390x
info	cpus			show infos for each CPU	-	-	-
info	cryptodev			show the crypto devices	p	-	-
info	dirty_rate			show dirty rate information	-	-	-
info	dump			Display the latest dump status	-	-	-
info	firmware-log	max-size:o?	[max-size]	show the firmware (ovmf) debug log	-	-	-
info	history			show the command line history	p	-	-
info	hotpluggable-cpus			Show information about hotpluggable CPUs	p	-	-
info	iothreads			show iothreads	p	-	-
info	irq			show the interrupts statistics (if available)	-	-	-
info	jit			show dynamic compiler info	-	-	-
info	kvm			show KVM information	-	-	-
info	lapic	apic-id:i?	[apic-id]	show local apic state (apic-id: local apic to read, default is which of current CPU)	-	-	x86
info	mem			show the active virtual memory mappings	-	-	mem
info	memdev			show memory backends	p	-	-
info	memory-devices			show memory devices	-	-	-
info	memory_size_summary			show the amount of initially allocated and present hotpluggable (if enabled) memory in bytes.	-	-	-
info	mice			show which guest mouse is receiving events	-	-	-
info	migrate	all:-a	[-a]	show migration status (-a: all, dump all status)	-	-	-
info	migrate_capabilities			show current migration capabilities	-	-	-
info	migrate_parameters			show current migration parameters	-	-	-
info	mtree	flatview:-f,dispatch_tree:-d,owner:-o,disabled:-D	[-f][-d][-o][-D]	show memory tree (-f: dump flat view for address spaces;-d: dump dispatch tree, valid with -f only);-o: dump region owners/parents;-D: dump disabled regions	-	-	-
info	name			show the current VM name	p	-	-
info	network			show the network state	-	-	-
info	numa			show NUMA information	-	-	-
info	pci			show PCI info	-	-	-
info	pic			show PIC state	-	-	-
info	ramblock			Display system ramblock information	-	-	-
info	registers	cpustate_all:-a,vcpu:i?	[-a|vcpu]	show the cpu registers (-a: show register info for all cpus; vcpu: specific vCPU to query; show the current CPU's registers if no argument is specified)	-	-	-
info	replay			show record/replay information	-	-	-
info	rocker	name:s	name	Show rocker switch	-	-	-
info	rocker-of-dpa-flows	name:s,tbl_id:i?	name [tbl_id]	Show rocker OF-DPA flow tables	-	-	-
info	rocker-of-dpa-groups	name:s,type:i?	name [type]	Show rocker OF-DPA groups	-	-	-
info	rocker-ports	name:s	name	Show rocker ports	-	-	-
info	roms			show roms	-	-	-
info	sev			show SEV information	-	-	x86
info	sgx			show intel SGX information	-	-	x86
info	skeys	addr:l	address	Display the value of a storage key	-	-	s390x
info	snapshots			show the currently saved VM snapshots	-	-	-
info	stats	target:s,names:s?,provider:s?	target [names] [provider]	show statistics for the given target (vm or vcpu); optionally filter byname (comma-separated list, or * for all) and provider	-	-	-
info	status			show the current VM status (running|paused)	p	-	-
info	sync-profile	mean:-m,no_coalesce:-n,max:i?	[-m] [-n] [max]	show synchronization profiling info, up to max entries (default: 10), sorted by total wait time. (-m: sort by mean wait time; -n: do not coalesce objects with the same call site)	-	-	-
info	tlb			show virtual to physical memory mappings	-	-	tlb
info	tpm			show the TPM device	-	-	-
info	trace-events	name:s?	[name]	show available trace-events & their state (name: event name pattern)	-	-	-
info	usb			show guest USB devices	-	-	-
info	usbhost			show host USB devices	-	-	-
info	usernet			show user network stack connection states	-	-	-
info	uuid			show the current VM UUID	p	-	-
info	vcpu_dirty_limit			show dirty page limit information of all vCPU	-	-	-
info	version			show the version of ZUVO	p	-	-
info	via			show guest mos6522 VIA devices	-	-	-
info	virtio			List all available virtio devices	p	-	-
info	virtio-queue-element	path:s,queue:i,index:i?	path queue [index]	Display element of a given virtio queue	p	-	-
info	virtio-queue-status	path:s,queue:i	path queue	Display status of a given virtio queue	p	-	-
info	virtio-status	path:s	path	Display status of a given virtio device	p	-	-
info	virtio-vhost-queue-status	path:s,queue:i	path queue	Display status of a given vhost queue	p	-	-
info	vm-generation-id			Show Virtual Machine Generation ID	-	-	-
info	zdm			show zdev device model list	-	-	-
info	zom-tree	path:s?	[path]	show ZOM composition tree	p	-	-
info	ztree	brief:-b	[-b]	show device tree (-b: brief, omit properties)	-	-	-
)rows";
