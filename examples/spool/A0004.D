From mary Mon Oct 26 18:02:55 1998 remote from hub
Received: by hub.uucp; Mon, 26 Oct 98 18:02:55 EST
From: mary@hub.uucp (Mary Lee)
To: kwong
Subject: Re: printer
Date: Mon, 26 Oct 98 18:02:55 EST
Message-Id: <A0004@hub.uucp>

The new toner arrived; the printer on the second floor works again.
